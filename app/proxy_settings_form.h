#pragma once

// The proxy settings dialog without a toolkit: the check box "Use proxy settings:", the proxy
// field and OK / Cancel, kept in "cloud.ini" (support/settings_file.h). The progress dialog opens
// it when the cloud service cannot be reached and starts the download again when it ends with OK.
// The GUI binds its controls to it; the terminal front end turns it into questions.
//
// When the file is written matters to the user, because a cancelled dialog must not lose a
// choice already made: every click on the check box saves at once, typing a proxy only ticks the
// box, OK saves, Cancel saves nothing more.
//
// The dialog's texts are English only; they do not come from the string tables.

#include <array>
#include <string>
#include <string_view>

#include "support/settings_file.h"

namespace quorin::common::cloud {

inline constexpr std::wstring_view kProxyDialogCaption = L"Unable to connect to the Zelto Cloud";
// Why the dialog appeared, one line each, in order.
inline constexpr std::array<std::wstring_view, 5> kProxyDialogExplanation{
    L"The installer of the Zelto Software was unable to communicate with the server",
    L"- Reason #1",
    L"- Reason #2",
    L"- Reason #3",
    L"- You need to specify proxy settings",
};
inline constexpr std::wstring_view kProxyDialogCheckBoxText = L"Use proxy settings:";
inline constexpr std::wstring_view kProxyDialogFieldLabel = L"Proxy";
// The trailing blank belongs to the text.
inline constexpr std::wstring_view kProxyDialogFormatHint =
    L"A proxy is represented as: http://proxy.example.com:8888/ ";
// Followed by the help address (proxyHelpAddress) on a line of its own.
inline constexpr std::wstring_view kProxyDialogHelpText =
    L"To learn more about proxy settings, please contact your network administrator, or find "
    L"additional information at:";
inline constexpr std::wstring_view kProxyDialogOkText = L"OK";
inline constexpr std::wstring_view kProxyDialogCancelText = L"Cancel";

// The address of the service's web page on proxy settings, as stamped into the program
// (DeploymentField::ProxyHelpAddress). Shown, never followed. Empty in an unstamped program:
// views then show no address line.
std::wstring proxyHelpAddress();

enum class ProxyFormResult { Open, Ok, Cancel };

class ProxySettingsForm {
public:
    // Opens the form: calls init().
    ProxySettingsForm();

    // (Re)opens the form with the settings of "cloud.ini" in the working directory; a missing,
    // unreadable or incomplete file gives "not ticked, empty".
    void init();

    // The user set the check box to `ticked`: saved at once, also if the form is cancelled later.
    void clickCheckBox(bool ticked);
    // The user changed the proxy field to `text`: ticks the check box if it was not ticked.
    // Nothing is saved; the text is not checked for form.
    void changeText(std::wstring text);
    // Saves both values and ends the form with Ok.
    void ok();
    // Ends the form with Cancel; saves nothing.
    void cancel();

    // Once the form has ended, the four events above are ignored, as on a closed dialog.
    ProxyFormResult result() const { return result_; }
    bool enabled() const { return settings_.enabled; }
    const std::wstring& proxy() const { return settings_.proxy; }

private:
    bool open() const { return result_ == ProxyFormResult::Open; }
    void save() const;

    ProxySettings settings_;
    ProxyFormResult result_ = ProxyFormResult::Open;
};

}  // namespace quorin::common::cloud
