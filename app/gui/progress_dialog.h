#pragma once

// The progress dialog as a window: renders BootstrapDlg's view in the layout of its dialog
// template (321 x 88 dialog units: status line, bar, size and time texts, the action button and
// Exit), feeds it the worker's messages on the UI thread, and answers the worker's question.
//
// Sizes are dialog units of the window's font, so the window grows with the desktop's font and
// scaling. A text wider than its place is never cut: the window grows to hold it (and a user may
// widen it further; the status line and the bar follow).

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bootstrap_dlg.h"
#include "app/dialog_clock.h"
#include "app/dialog_view.h"
#include "app/gui/gtk_support.h"
#include "app/gui/state_bar.h"
#include "downloader/download_run.h"

namespace quorin::common::cloud::gui {

class UiThreadWindow;

class ProgressDialog final : public DialogView {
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
    bool runProxyDialog(const std::vector<std::wstring>& reasons) override;
    bool askYesNo(const std::wstring& text, const std::wstring& caption) override;
    void endDialog(int result, std::chrono::milliseconds delay) override;

private:
    void createControls();
    void finish();
    static gboolean onKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer self);
    static gboolean onDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean onCloseTimer(gpointer self);

    SystemDialogClock clock_;
    std::optional<bool> fixedAnswer_;
    std::shared_ptr<UiThreadWindow> window_;
    BootstrapDlg logic_;
    ModalLoop loop_;
    guint closeTimer_ = 0;
    std::vector<std::wstring> errorLines_;

    StateBar bar_;
    OwnedWindow dialog_;
    // Children, owned by the window.
    GtkWidget* status_ = nullptr;
    GtkWidget* texts_ = nullptr;
    GtkWidget* left_ = nullptr;
    GtkWidget* right_ = nullptr;
    GtkWidget* error_ = nullptr;
    GtkWidget* action_ = nullptr;
    GtkWidget* exit_ = nullptr;
};

}  // namespace quorin::common::cloud::gui
