#pragma once

// The progress dialog as a Win32 dialog from template 102: renders BootstrapDlg's view, feeds it
// the worker's messages on the UI thread and answers the worker's question in a message box
// above it.
//
// Sizes come from the template in dialog units of its font. A text wider than its place is never
// cut: the window widens to hold it (and a user may widen it further; the status line and the
// bar follow, the right text and the buttons keep to the right). An error's reason appears in a
// selectable field under the texts, and the window grows downwards for it.

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bootstrap_dlg.h"
#include "app/dialog_clock.h"
#include "app/dialog_view.h"
#include "app/win32/state_bar.h"
#include "app/win32/win32_support.h"
#include "downloader/download_run.h"

namespace quorin::common::cloud::win32 {

class UiThreadWindow;

class ProgressDialog final : public DialogView {
public:
    // With `fixedAnswer` (--yes / --no) the question is answered without asking.
    ProgressDialog(RunMaker makeRun, std::optional<bool> fixedAnswer);
    ~ProgressDialog() override;

    // Opens the dialog, which starts the first run, and returns when it has ended; false when
    // the window could not be made (no desktop to show it on).
    bool runModal();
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
    static INT_PTR CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR handle(UINT message, WPARAM wParam, LPARAM lParam);
    void onInit();
    void onCommand(int id);
    HWND item(int id) const { return ::GetDlgItem(dialog_, id); }
    int unitsX(int units) const;
    int unitsY(int units) const;
    // Where everything goes for a client area `width` pixels wide.
    void layout(int width);
    // The client size that holds every text: at least the template's.
    SIZE neededClientSize() const;
    // Grows the window when a text no longer fits; never shrinks it below what the user chose.
    void fitTexts();
    void setText(int id, const std::wstring& text);
    // A text under the bar: its place in the template, or what its text needs when wider.
    int textWidth(int id) const;
    int errorHeight() const;

    SystemDialogClock clock_;
    std::optional<bool> fixedAnswer_;
    std::shared_ptr<UiThreadWindow> window_;
    BootstrapDlg logic_;
    HWND dialog_ = nullptr;
    StateBar bar_;
    GdiObject<HFONT> statusFont_;
    GdiObject<HBRUSH> white_;
    SIZE baseUnits_{4, 8};  // pixels per 4 horizontal and 8 vertical dialog units
    bool errorShown_ = false;
    std::vector<std::wstring> errorLines_;
    int closeResult_ = 0;
};

}  // namespace quorin::common::cloud::win32
