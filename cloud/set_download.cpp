/*
 * Runs the set's FileDownload attempts through one pool on the calling thread. run sets up each
 * file's state in listing order; runAll then alternates between starting due attempts with
 * startNext and driving the pool, whose completions enter ended. A file is either in fresh_ (never
 * tried), in retries_ (waiting out the pause), in running_ (in the pool), or counted in accepted_.
 * givenUp_ and paused_ end the loop. Both stopping exits go through stopRunning, so each file
 * still in flight is told that it was abandoned.
 */
#include "cloud/set_download.h"

#include <algorithm>
#include <thread>

#include "cloud/download_folder.h"
#include "http/http_request.h"

namespace quorin::common::cloud {
namespace {

// The longest the pool waits for the network at once; libcurl's own timers end a wait sooner.
constexpr std::chrono::milliseconds kLongestWait{1000};
// A file above this size fills at least one of its digest's blocks.
constexpr std::int64_t kLargeFile = 1024 * 1024;

}  // namespace

SetDownload::SetDownload(std::string baseUrl, std::shared_ptr<ProgressMonitor> monitor,
                         std::chrono::milliseconds retryWait)
    : baseUrl_(std::move(baseUrl)), monitor_(std::move(monitor)), retryWait_(retryWait) {}

bool SetDownload::run(const std::vector<ListedFile>& files, const std::string& folder) {
    for (const ListedFile& file : files) {
        // fresh_, retries_, running_ and the parallel vectors all name a file by its index in
        // downloads_, which stays fixed for the run.
        fresh_.push_back(downloads_.size());
        large_.push_back(file.size > kLargeFile);
        paths_.push_back(pathInFolder(folder, file.name));
        downloads_.push_back(std::make_unique<FileDownload>(file.url, paths_.back(), file.size,
                                                            file.md5, file.sha256, monitor_));
    }
    attempts_.assign(downloads_.size(), 0);
    try {
        return runAll();
    } catch (...) {
        // The pool is stopped and running files are abandoned as not paused before the error
        // passes on.
        stopRunning(false);
        throw;
    }
}

bool SetDownload::runAll() {
    while (true) {
        // Fills the pool until it is full, a stop is flagged, or nothing is due; attempt and
        // ended, reached through startNext, may set paused_ or givenUp_.
        while (!givenUp_ && !paused_ && pool_.running() < pool_.capacity() && startNext()) {
        }
        if (givenUp_ || paused_) {
            stopRunning(paused_);
            return false;
        }
        // Tested after starting, since a file kept as it is counts as accepted without any
        // transfer.
        if (accepted_ == downloads_.size()) {
            return true;
        }
        if (pool_.running() == 0) {
            // Only files waiting for their next attempt are left.
            std::this_thread::sleep_for(untilNextRetry());
            continue;
        }
        // The wait is capped by the next retry: a retry due in 250 ms caps it at 250 ms instead of
        // 1000.
        pool_.drive(std::min(kLongestWait, untilNextRetry()));
    }
}

std::vector<SetDownload::Retry>::iterator SetDownload::nextRetry() {
    return std::min_element(retries_.begin(), retries_.end(),
                            [](const Retry& a, const Retry& b) { return a.notBefore < b.notBefore; });
}

bool SetDownload::startNext() {
    const auto due = nextRetry();
    // A due retry goes before any fresh file. When it is large and has no room, false ends the
    // starting, so fresh files wait behind it too.
    if (due != retries_.end() && due->notBefore <= Clock::now()) {
        const std::size_t file = due->file;
        if (!roomFor(file)) {
            return false;
        }
        retries_.erase(due);
        attempt(file);
        return true;
    }
    // Only the front fresh file is tried, which keeps the listing's order.
    if (fresh_.empty() || !roomFor(fresh_.front())) {
        return false;
    }
    const std::size_t file = fresh_.front();
    fresh_.pop_front();
    attempt(file);
    return true;
}

// The files keep their order: a large file that must wait holds back the ones after it.
bool SetDownload::roomFor(std::size_t file) const {
    if (!large_[file]) {
        return true;
    }
    const auto largeRunning = std::count_if(running_.begin(), running_.end(),
                                            [this](std::size_t other) { return large_[other]; });
    // With kMostLargeFiles at 4, a fifth large file waits until one of the four running ones ends.
    return static_cast<std::size_t>(largeRunning) < kMostLargeFiles;
}

void SetDownload::attempt(std::size_t file) {
    ++attempts_[file];
    FileDownload& download = *downloads_[file];
    // Checks show only when nothing else runs: the first file started into an empty pool shows
    // them, and files started beside others do not.
    download.showChecks(running_.empty());
    if (download.keptAsItIs()) {
        accept(file);
        return;
    }
    if (!download.announce()) {
        // Paused before this file's request: nothing of it is sent or written.
        paused_ = true;
        return;
    }
    const std::string& url = download.url();
    try {
        // A listed URL that is absolute gets an empty base; a path gets baseUrl_ as its base.
        pool_.start(isAbsoluteUrl(url) ? std::string() : baseUrl_, download.request(),
                    [this, file](std::exception_ptr failure) { ended(file, failure); });
        // Inserted only after start returns, so a start that throws never leaves the file in
        // running_.
        running_.insert(file);
    } catch (...) {
        // As a transfer that failed at once.
        ended(file, std::current_exception());
    }
}

void SetDownload::ended(std::size_t file, std::exception_ptr failure) {
    // The file is erased before showChecks, so the last running file counts itself out and shows
    // its checks.
    running_.erase(file);
    downloads_[file]->showChecks(running_.empty());
    switch (downloads_[file]->end(failure)) {
        case FileDownload::Outcome::Accepted:
            accept(file);
            break;
        case FileDownload::Outcome::Paused:
            paused_ = true;
            break;
        case FileDownload::Outcome::Failed:
            // attempts_ already counts the attempt that just ended, so the fourth failure gives up
            // the set instead of queueing a fifth attempt.
            if (attempts_[file] >= kAttemptsPerFile) {
                givenUp_ = true;
            } else {
                retries_.push_back({file, Clock::now() + retryWait_});
            }
            break;
    }
}

void SetDownload::accept(std::size_t file) {
    ++accepted_;
    if (whenAccepted_) {
        whenAccepted_(paths_[file]);
    }
}

void SetDownload::stopRunning(bool paused) {
    pool_.stopAll();
    for (const std::size_t file : running_) {
        downloads_[file]->abandon(paused);
    }
    // Cleared after every running file is abandoned, so no file is abandoned twice.
    running_.clear();
}

std::chrono::milliseconds SetDownload::untilNextRetry() {
    if (retries_.empty()) {
        return kLongestWait;
    }
    const auto next = nextRetry();
    // Rounded up: a wait that ends before the retry is due only spins.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next->notBefore - Clock::now());
    // Clamped: an overdue retry gives 0, and one far off gives at most 1000 ms.
    return std::clamp(left, std::chrono::milliseconds(0), kLongestWait);
}

}  // namespace quorin::common::cloud
