/*
 * Runs the Windows front end. It registers the common control classes, runs the progress dialog
 * modally and turns its end into an exit status, or nullopt when the dialog could not run.
 */
#include "app/win32/window_front_end.h"

#include <windows.h>
#include <commctrl.h>

#include <utility>

#include "app/win32/progress_dialog.h"

namespace quorin::common::cloud::win32 {

std::optional<int> runWindowFrontEnd(std::optional<bool> fixedAnswer, RunMaker makeRun) {
    // The progress bar's class, and the link of the proxy dialog.
    const INITCOMMONCONTROLSEX classes{sizeof(INITCOMMONCONTROLSEX),
                                       ICC_WIN95_CLASSES | ICC_LINK_CLASS};
    ::InitCommonControlsEx(&classes);
    ProgressDialog dialog(std::move(makeRun), fixedAnswer);
    if (!dialog.runModal()) {
        return std::nullopt;
    }
    const BootstrapDlg& logic = dialog.logic();
    // 0 only when the logic finished without failing; every other end gives 1.
    return logic.finished() && !logic.failed() ? 0 : 1;
}

}  // namespace quorin::common::cloud::win32
