#pragma once

// The progress dialog's logic, free of any toolkit: its fields, the action and Exit buttons, the
// handlers of the messages the download worker posts, and the remaining-time estimate. A front
// end (GUI or terminal) owns one, feeds it the posted messages and button presses on its dialog
// thread, and draws what it says through a DialogView.

#include <functional>
#include <memory>

#include "app/dialog_clock.h"
#include "app/dialog_view.h"
#include "downloader/download_run.h"
#include "platform/messages.h"

namespace quorin::common::cloud {

// Makes a new, not yet started download run that posts to the dialog's window.
using RunFactory = std::function<std::shared_ptr<DownloadRun>()>;

class BootstrapDlg {
public:
    // `view` and `clock` must outlive the dialog.
    BootstrapDlg(DialogView& view, DialogClock& clock, RunFactory makeRun);
    BootstrapDlg(const BootstrapDlg&) = delete;
    BootstrapDlg& operator=(const BootstrapDlg&) = delete;

    // Sets up logging, the texts and the bar, then starts the first run.
    void OnInitDialog();
    // The action button (Start / Pause / Resume).
    void OnActionButton();
    // The Exit button: ends the dialog with 0 at once; a running worker is not stopped.
    void OnExit();

    // Hands a posted message to its handler: the download messages and kQuestionMessage (asked
    // through the view, answer set on the question). Returns 1 when the handler acted, 0 when it
    // ignored the message or does not know it.
    int handleMessage(const platform::Message& message);

    // For front ends and tests.
    bool running() const;
    bool paused() const;
    bool failed() const;
    bool restartPending() const;
    // WM_DL_FINISHED has arrived.
    bool finished() const;
    const std::shared_ptr<DownloadRun>& downloader() const;

    // (private members: the implementation adds them)
};

}  // namespace quorin::common::cloud
