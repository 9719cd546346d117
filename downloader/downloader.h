#pragma once

// One download run: from the connection check to the hand-over to the installer, on a worker
// thread of its own, reaching the dialog only through posted messages.
//
// The dialog creates a run with `Downloader::create`, keeps the shared pointer and calls start().
// The worker holds a second reference until it returns, so a run outlives the dialog's reference.
// Workers are never joined: Pause (cancel) makes the run's progress reports answer "stop", and a
// Resume creates a new run on the same download folder while the old one winds down; the new one
// waits for the old one to leave the folder before it lists or writes anything.

#include <atomic>
#include <memory>
#include <mutex>

#include "downloader/download_run.h"
#include "downloader/downloader_pm.h"
#include "platform/messages.h"

namespace quorin::common::cloud {

class Downloader final : public DownloadRun, public std::enable_shared_from_this<Downloader> {
public:
    // `dialog` receives every message of the run; it is not owned.
    static std::shared_ptr<Downloader> create(platform::WindowHandle dialog);
    // Never waits for the worker: the thread is detached.
    ~Downloader() override;
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Starts RunDownload on a new worker thread, detached at once, and returns.
    void start() override;
    // Sets the run's monitor cancelled. A cancel that comes before the worker has made its monitor
    // is kept and applied the moment the monitor is stored, so it still stops this run.
    void cancel() override;
    bool ended() const override;

    // Worker side: stores the run's monitor (cancelled at once when a cancel came first).
    void storeMonitor(std::shared_ptr<DownloaderPM> monitor);
    // Worker side: true once the run has been cancelled.
    bool cancelled() const;
    // Worker side: the worker function has finished.
    void markEnded();

private:
    explicit Downloader(platform::WindowHandle dialog);

    platform::WindowHandle dialog_;
    mutable std::mutex lock_;  // guards monitor_ and cancelRequested_, shared by both threads
    std::shared_ptr<DownloaderPM> monitor_;
    bool cancelRequested_ = false;
    std::atomic<bool> ended_{false};
};

// The worker function: connection check, file-set download with one retry, delivery into a new
// installer folder, the post-download program, the user's Yes/No, the installer start and the
// removal of the download folder. Every outcome is reported by posted messages; nothing is thrown.
// A run that stops with an error posts WM_DL_ERROR and then WM_DL_INFO with the reason (which file
// or archive, which error), and logs the reason at ERROR:
// - CloudCommunicationException: text IDS_ERROR_DOWNLOADING; CloudResponseException: text
//   IDS_UNABLE_TO_LAUNCH;
// - DownloadFolderBusy (another process is downloading the same product): text IDS_ERROR; the
//   run ends without touching the download folder;
// - everything else after the connection check (StorageError, from the download's space check
//   or the delivery; platform::UnsafeFolder, a download folder or a folder above it that is a
//   link, another user's or writable by others, refused before anything in it is deleted; the
//   archive errors; filesystem_error; any other exception): text IDS_UNABLE_TO_SAVE.
// The download folder is reserved for the whole run (see reserved_download_folder.h): a run
// started while an earlier run of this process still works waits for it to end.
// A delivery that fails stops the run there: no post-download program, no installer start, no
// WM_DL_FINISHED; the incomplete installer folder is removed and the download folder kept (less
// an archive found damaged, which the delivery deletes so that the next run fetches it again).
// A run that has been cancelled and then fails (its transfer stopped) ends without a message:
// the failure is the pause's own, and a Resume may already have started the run that the dialog
// now shows. A run cancelled before its delivery began ends quietly before it; a cancel that
// comes during the delivery lets it run on to the hand-over.
void RunDownload(std::shared_ptr<Downloader> run, platform::WindowHandle dialog);

}  // namespace quorin::common::cloud
