#pragma once

// The proxy settings dialog as a Win32 dialog from template 103, over ProxySettingsForm: why the
// service could not be reached, the check box "Use proxy settings:" that saves at once, the proxy
// field whose typing ticks it, the hint, the help address as a link (reached by Tab, opened in the browser by a click or Enter),
// OK and Cancel. Escape and the close box are Cancel, Enter is OK.

#include <windows.h>

#include <string>
#include <vector>

#include "app/proxy_settings_form.h"

namespace quorin::common::cloud::win32 {

class ProxyDialog final {
public:
    // Reads "cloud.ini" in the working directory. `reasons` take the places of the template's
    // three reason lines; places without one stay empty.
    explicit ProxyDialog(std::vector<std::wstring> reasons);

    // Shows the dialog, modal above `owner`, until it ends; true for OK.
    bool runModal(HWND owner);

    const ProxySettingsForm& form() const { return form_; }

private:
    static INT_PTR CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR handle(UINT message, WPARAM wParam, LPARAM lParam);
    void onInit();
    void onCommand(int id, int code);
    // True when it was the link's click or Enter, which opens the help address.
    bool onNotify(const NMHDR& notice);
    // Widens or lengthens every text that does not fit its place, pushing what lies below down,
    // and sizes the dialog to hold all.
    void fitTexts();

    ProxySettingsForm form_;
    std::vector<std::wstring> reasons_;
    std::wstring helpAddress_;
    HWND dialog_ = nullptr;
    // Set while the field is filled from the form, which is no typing.
    bool filling_ = false;
};

}  // namespace quorin::common::cloud::win32
