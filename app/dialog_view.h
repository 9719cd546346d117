#pragma once

// How the progress dialog's logic (BootstrapDlg) shows itself. The GUI and the terminal front
// end each implement it; the logic decides what is shown and when, a view only draws it.
//
// All calls come on the dialog thread. The logic writes a text or the bar position only when it
// changed (so views need not compare), but it may set the same bar state, button text or
// visibility more than once.

#include <chrono>
#include <string>
#include <vector>

namespace quorin::common::cloud {

enum class BarState { Normal, Paused, Error };

class DialogView {
public:
    virtual ~DialogView() = default;

    virtual void setTitle(const std::wstring& title) = 0;
    // The large status line.
    virtual void setStatusText(const std::wstring& text) = 0;
    // Left under the bar: the size line, or the word for an error.
    virtual void setLeftText(const std::wstring& text) = 0;
    // Right under the bar: the remaining time, or the file being checked.
    virtual void setRightText(const std::wstring& text) = 0;
    // 0 to 100.
    virtual void setBarPosition(int percent) = 0;
    virtual void setBarState(BarState state) = 0;
    // The one action button: Start, Pause, Resume.
    virtual void setActionText(const std::wstring& text) = 0;
    virtual void showActionButton(bool visible) = 0;
    virtual void setExitText(const std::wstring& text) = 0;
    // The bar and the two texts under it, together.
    virtual void showProgressControls(bool visible) = 0;

    // A reason to show apart from the status line, one per call, each once: the error's text
    // ("Unable to save files."), the reason that follows it, or a failed attempt that the run
    // may still mend.
    virtual void showErrorText(const std::wstring& text) = 0;

    // The proxy settings dialog, modal, with why the service could not be reached (at most three
    // lines: what failed, the service, the proxy); true when it ended with OK.
    virtual bool runProxyDialog(const std::vector<std::wstring>& reasons) = 0;
    // A modal Yes/No question; true for Yes.
    virtual bool askYesNo(const std::wstring& text, const std::wstring& caption) = 0;
    // Ends the dialog with `result` once `delay` has passed (at once for zero); the front end's
    // loop returns after the current handler. The delay must not stop the dialog thread from
    // drawing what the handler has just shown.
    virtual void endDialog(int result, std::chrono::milliseconds delay) = 0;
};

}  // namespace quorin::common::cloud
