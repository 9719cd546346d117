#pragma once

// The proxy settings dialog as a window over ProxySettingsForm, in the layout of its template
// (316 x 183 dialog units): why the service could not be reached, the check box "Use proxy
// settings:" that saves at once, the proxy field whose typing ticks it, the hint, the help
// address in blue (shown, not followed), OK and Cancel. Escape and the close box are Cancel,
// Enter is OK.

#include <wx/dialog.h>

#include "app/proxy_settings_form.h"

class wxCheckBox;
class wxTextCtrl;

namespace quorin::common::cloud::gui {

class ProxyDialog final : public wxDialog {
public:
    // Reads "cloud.ini" in the working directory.
    explicit ProxyDialog(wxWindow* parent);

    // wxID_OK or wxID_CANCEL.
    int ShowModal() override;

    const ProxySettingsForm& form() const { return form_; }

private:
    void createControls();
    void onOk();
    void onCancel();

    ProxySettingsForm form_;
    wxCheckBox* useProxy_ = nullptr;
    wxTextCtrl* proxy_ = nullptr;
};

}  // namespace quorin::common::cloud::gui
