#pragma once

// The files of one listing brought into the download folder several at a time, by one
// HttpTransferPool driven on the calling thread. Each file goes as FileDownload says, with up to
// four attempts; between two attempts at one file it waits the retry pause, while the others go
// on. Files start in the listing's order, a file whose next attempt is due before new ones, as
// many at once as the pool finds worth running.
// Files above 1 MiB go at most kMostLargeFiles at once: each holds up to 4 MiB of bytes waiting
// for its digest (see download_target.h), and a few large files fill the line as well as many.
// The run ends:
//   - when every file was accepted: true;
//   - when a file failed its last attempt: every other transfer stops at once, their partial
//     files stay; false;
//   - when the monitor stops a transfer or refuses a file's start (Pause): every transfer stops
//     at once and nothing more is started, partial files stay; false, and stoppedByMonitor();
//   - when a file cannot be written (StorageError) or what is on disk cannot be read: every
//     transfer stops at once, partial files stay, and the error passes on.
// Reports go to the monitor on the calling thread, as the files' transfers run: each file's
// start (see FileDownload::announce) comes in the order the files start.
// Whoever follows the files as they are accepted (kept as they were, or fetched and verified)
// learns of each at once, on the calling thread, with its path.

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cloud/file_download.h"
#include "cloud/listed_file.h"
#include "http/http_transfer_pool.h"
#include "support/progress_monitor.h"

namespace quorin::common::cloud {

class SetDownload {
public:
    // `baseUrl` for listed URLs that are paths; `retryWait` between two attempts at one file.
    SetDownload(std::string baseUrl, std::shared_ptr<ProgressMonitor> monitor,
                std::chrono::milliseconds retryWait);
    SetDownload(const SetDownload&) = delete;
    SetDownload& operator=(const SetDownload&) = delete;

    // Called with an accepted file's path (UTF-8); it must not throw.
    using Accepted = std::function<void(const std::string& path)>;
    void onAccepted(Accepted accepted) { whenAccepted_ = std::move(accepted); }

    // `files` into `folder` (UTF-8), as above.
    bool run(const std::vector<ListedFile>& files, const std::string& folder);
    bool stoppedByMonitor() const { return paused_; }

    static constexpr int kAttemptsPerFile = 4;
    static constexpr std::size_t kMostLargeFiles = 4;

private:
    using Clock = std::chrono::steady_clock;
    struct Retry {
        std::size_t file;
        Clock::time_point notBefore;
    };

    bool runAll();
    // Starts the next file that is due; false when none is.
    bool startNext();
    bool roomFor(std::size_t file) const;
    void attempt(std::size_t file);
    void accept(std::size_t file);
    void ended(std::size_t file, std::exception_ptr failure);
    void stopRunning(bool paused);
    // The retry due first; end() when none waits.
    std::vector<Retry>::iterator nextRetry();
    std::chrono::milliseconds untilNextRetry();

    std::string baseUrl_;
    std::shared_ptr<ProgressMonitor> monitor_;
    std::chrono::milliseconds retryWait_;
    std::vector<std::unique_ptr<FileDownload>> downloads_;
    std::vector<std::string> paths_;
    Accepted whenAccepted_;
    std::vector<bool> large_;
    std::vector<int> attempts_;
    std::deque<std::size_t> fresh_;
    std::vector<Retry> retries_;
    std::set<std::size_t> running_;
    std::size_t accepted_ = 0;
    bool givenUp_ = false;
    bool paused_ = false;
    // Last, so that its transfers go before the files they write.
    HttpTransferPool pool_;
};

}  // namespace quorin::common::cloud
