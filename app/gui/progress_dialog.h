#pragma once

// The progress dialog as a window: renders BootstrapDlg's view in the layout of its dialog
// template (321 x 88 dialog units: status line, bar, size and time texts, the action button and
// Exit), feeds it the worker's messages on the UI thread, and answers the worker's question.
//
// Positions are dialog units of the dialog's font, so the window grows with the desktop's font
// and scaling. A text wider than its place is never cut: the window grows to hold it (and a
// user may widen it further; the status line and the bar follow).

#include <wx/dialog.h>
#include <wx/timer.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bootstrap_dlg.h"
#include "app/dialog_clock.h"
#include "app/dialog_view.h"
#include "downloader/download_run.h"

class wxButton;
class wxControl;
class wxStaticText;
class wxTextCtrl;

namespace quorin::common::cloud::gui {

class StateBar;
class UiThreadWindow;

class ProgressDialog final : public wxDialog, public DialogView {
public:
    // With `fixedAnswer` (--yes / --no) the question is answered without asking.
    ProgressDialog(RunMaker makeRun, std::optional<bool> fixedAnswer);
    ~ProgressDialog() override;

    // Opens the dialog, which starts the first run, and returns when it has ended.
    void runModal();
    const BootstrapDlg& logic() const { return logic_; }

    // DialogView
    void setTitle(const std::wstring& title) override;
    void setStatusText(const std::wstring& text) override;
    void setLeftText(const std::wstring& text) override;
    void setRightText(const std::wstring& text) override;
    void setBarPosition(int percent) override;
    void setBarState(BarState state) override;
    void setActionText(const std::wstring& text) override;
    void showActionButton(bool visible) override;
    void setExitText(const std::wstring& text) override;
    void showProgressControls(bool visible) override;
    void showErrorText(const std::wstring& text) override;
    bool runProxyDialog() override;
    bool askYesNo(const std::wstring& text, const std::wstring& caption) override;
    void endDialog(int result, std::chrono::milliseconds delay) override;

private:
    void createControls();
    // Grows the window to what its texts need now, then places the controls for its size.
    void layOut();
    wxSize requiredClientSize() const;
    void placeControls(const wxSize& client);
    // Sets a text, laying the window out again only when the text needs more room than it has.
    void setLabel(wxControl* control, const std::wstring& text);
    void onSize(wxSizeEvent& event);
    void onCharHook(wxKeyEvent& event);
    void onCloseTimer(wxTimerEvent& event);
    void finish(int result);

    SystemDialogClock clock_;
    std::optional<bool> fixedAnswer_;
    std::shared_ptr<UiThreadWindow> window_;
    BootstrapDlg logic_;
    wxTimer closeTimer_;
    int pendingResult_ = 0;
    bool ended_ = false;
    std::vector<std::wstring> errorLines_;

    // Children, owned by the window as wxWidgets does.
    wxStaticText* status_ = nullptr;
    StateBar* bar_ = nullptr;
    wxStaticText* left_ = nullptr;
    wxStaticText* right_ = nullptr;
    wxTextCtrl* error_ = nullptr;
    wxButton* action_ = nullptr;
    wxButton* exit_ = nullptr;
};

}  // namespace quorin::common::cloud::gui
