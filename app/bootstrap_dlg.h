#pragma once

// The progress dialog's logic, free of any toolkit: its fields, the action and Exit buttons, the
// handlers of the messages the download worker posts, and the remaining-time estimate. A front
// end (GUI or terminal) owns one, feeds it the posted messages and button presses on its dialog
// thread, and draws what it says through a DialogView.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dialog_clock.h"
#include "app/dialog_view.h"
#include "downloader/download_run.h"
#include "platform/messages.h"

namespace quorin::common::cloud {

// Makes a new, not yet started download run that posts to the dialog's window.
using RunFactory = std::function<std::shared_ptr<DownloadRun>()>;

class BootstrapDlg {
public:
    // `view` and `clock` must outlive the dialog. `makeRun` must return a run on every call.
    BootstrapDlg(DialogView& view, DialogClock& clock, RunFactory makeRun);
    BootstrapDlg(const BootstrapDlg&) = delete;
    BootstrapDlg& operator=(const BootstrapDlg&) = delete;

    // Sets up logging, the texts and the bar, then starts the first run.
    void OnInitDialog();
    // The action button (Start / Pause / Resume); nothing while the button is hidden.
    void OnActionButton();
    // The Exit button: ends the dialog with 0 at once; a running worker is not stopped. During
    // delivery and the final clean-up the run is stopped after its current step instead, and
    // the dialog ends when it has ended (WM_DL_RUN_ENDED or WM_DL_FINISHED).
    void OnExit();
    // Exit now would wait for the run's current step.
    bool exitWaitsForRun() const;

    // Hands a posted message to its handler: the download messages and kQuestionMessage (asked
    // through the view, answer set on the question). Returns 1 when the handler acted, 0 when it
    // ignored the message or does not know it.
    //
    // The text that WM_DL_ERROR carries is logged at ERROR, becomes the status line and is
    // handed to the view's showErrorText; "Error" shows under the bar. A WM_DL_INFO after an
    // error is its reason, and one with kAttemptFailed a failed attempt the run may still mend:
    // both go to showErrorText as well; other information is not shown.
    int handleMessage(const platform::Message& message);

    // For front ends and tests.
    bool running() const;
    bool paused() const;
    bool failed() const;
    bool restartPending() const;
    // WM_DL_FINISHED has arrived.
    bool finished() const;
    const std::shared_ptr<DownloadRun>& downloader() const;

private:
    using Message = platform::Message;

    // Message handlers; each returns 1 when it acted, 0 when it ignored the message.
    int onProgress(const Message& message);
    int onFinished();
    int onError(const Message& message);
    int onInfo(const Message& message);
    int onDownloading();
    int onStatus(const Message& message);
    int onTotalSize(const Message& message);
    int onCheckingFile(const Message& message);
    int onResumedBytes(const Message& message);
    int onDownloadComplete();
    int onCheckProgress(const Message& message);
    int onExtracting();
    int onNoConnection(const Message& message);
    int onQuestion(const Message& message);
    int onRunEnded();

    // Most handlers ignore their message while paused (it comes from the run that Pause dropped),
    // after an error (the failure stays on screen) or after Exit while the run finishes its
    // step (the screen says so).
    bool pausedOrFailed() const { return paused_ || failed_ || exiting_; }
    void pause();
    void startRun();
    void showNoReferenceId();
    // Ends the current timed stretch, adding its length to timedBefore_.
    void stopTiming();
    std::wstring downloadingStatus() const;
    // Names `path`'s file in the status line while files arrive.
    void turnToFile(const std::wstring& path);
    // Sets rightText_ to the remaining time once enough has been transferred to estimate it.
    void updateRemainingTime(const boost::posix_time::ptime& now);
    void updateSizeLine();
    // Logs the whole percent of fraction_ when it changed since the last one logged.
    void logPercent();
    void hideActionButton();
    void setBarState(BarState state);
    void clearSideTexts();
    // Writes the texts and the bar position to the view where they differ from what it shows.
    void refresh();

    DialogView& view_;
    DialogClock& clock_;
    RunFactory makeRun_;

    double fraction_ = 0;
    int lastPercent_ = 0;
    bool closeWhenFinished_ = true;
    bool running_ = false;
    bool paused_ = false;
    bool failed_ = false;
    bool restartPending_ = false;
    bool extracting_ = false;
    bool finished_ = false;
    // Between WM_DL_DOWNLOADING and WM_DL_DOWNLOAD_COMPLETE, and within it while a file is
    // checked.
    bool downloading_ = false;
    // From the end of the download to WM_DL_FINISHED: unpacking, the programs, the clean-up.
    bool delivering_ = false;
    bool exiting_ = false;
    bool checking_ = false;
    std::wstring currentFile_;
    bool actionShown_ = true;
    // The last proxy dialog ended with OK.
    bool proxyAccepted_ = false;
    std::wstring statusText_;
    std::wstring rightText_;
    std::wstring leftText_;
    std::shared_ptr<DownloadRun> downloader_;
    // Byte counts are ints, like the worker's counts: sets beyond 2 GiB are not supported.
    std::int64_t doneBytes_ = 0;
    std::int64_t totalBytes_ = 0;
    std::int64_t resumedBytes_ = 0;
    // The estimate's clock runs only while bytes are transferred: checking and extracting stop
    // it, and the next progress report starts a new stretch.
    bool timing_ = false;
    boost::posix_time::ptime timingStart_;     // not-a-date-time until the first stretch
    boost::posix_time::ptime expectedFinish_;  // not-a-date-time until the first estimate
    boost::posix_time::ptime lastEstimate_;    // the construction time until the first estimate
    // The remaining time counts down between two estimates instead of jumping with every report.
    boost::posix_time::time_duration estimateInterval_ = boost::posix_time::seconds(15);
    boost::posix_time::time_duration timedBefore_;  // zero

    // What the view shows, as last written; nothing until the first write.
    std::optional<std::wstring> shownStatus_;
    std::optional<std::wstring> shownLeft_;
    std::optional<std::wstring> shownRight_;
    std::optional<int> shownBarPosition_;
    // A progress bar starts in the normal state.
    BarState barState_ = BarState::Normal;
};

}  // namespace quorin::common::cloud
