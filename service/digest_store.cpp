/*
 * Computes and keeps file digests on worker threads and answers waiters when the keys they asked
 * for are done. A worker takes a key from queue_, copies its kept digests, reads the file in
 * digest() with the mutex released, then records the result in finish() under the mutex. Waiters
 * to answer are collected into a Firing list and called by fire() only after the lock is let go. A
 * timekeeper thread answers waiters whose deadline passed and writes the cache file once the
 * single save that changedLocked() scheduled falls due. stop() ends both kinds of thread before it
 * drops waiters and writes any pending save.
 */
#include "service/digest_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "service/access_log.h"
#include "service/unique_fd.h"

namespace quorin::service {
namespace {

namespace fs = std::filesystem;

// A file rewritten while it is read is read again, but not for ever.
constexpr int kMaxAttempts = 3;

// Three decimals, so a read taking one and a half seconds is logged as "1.500 s".
std::string secondsText(std::chrono::steady_clock::duration duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(duration).count());
    return text;
}

// Errors meaning the path no longer leads to a file: ENOTDIR when a folder on the way became
// something else, ELOOP when O_NOFOLLOW meets a symbolic link as the last part.
bool meansGone(int error) {
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

}  // namespace

// One waiter is shared by the entry of each key it waits for; `remaining` counts distinct keys
// whose read has not yet finished.
struct DigestStore::Waiter {
    std::size_t remaining = 0;
    Clock::time_point deadline;
    Callback done;
    bool fired = false;  // under the store's mutex; whoever sets it calls `done`
};

// Built by digest(): `digests` is filled for Digested and Unchanged, `problem` only for Failed.
struct DigestStore::JobResult {
    enum class Kind { Digested, Unchanged, Gone, Unsettled, Failed, Stopped };
    Kind kind = Kind::Failed;
    CachedDigests digests;
    std::string problem;
};

// Loaded entries are only known, not queued; the threads start after the table is filled, so no
// worker can see it half built.
DigestStore::DigestStore(fs::path root, DigestStoreSettings settings)
    : root_(std::move(root)), settings_(std::move(settings)) {
    if (settings_.cacheFile) {
        DigestTable table = loadDigestCache(*settings_.cacheFile);
        logMessage("digest cache: " + std::to_string(table.size()) + " entries loaded from " +
                   printable(settings_.cacheFile->string()));
        for (auto& [key, cached] : table) {
            entries_[key].known = std::move(cached);
        }
    }
    // At least one worker, or queued keys would never be read and waiters could only time out.
    const unsigned threads = std::max(1U, settings_.threads);
    for (unsigned index = 0; index < threads; ++index) {
        workers_.emplace_back([this](std::stop_token stop) { work(stop); });
    }
    timekeeper_ = std::thread([this] { keepTime(); });
}

DigestStore::~DigestStore() {
    stop();
}

// Nothing when the key is unknown, has no kept digests, or kept them for another identity.
std::optional<FileDigests> DigestStore::find(const std::string& key,
                                             const FileIdentity& identity) const {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end() || !found->second.known ||
        found->second.known->identity != identity) {
        return std::nullopt;
    }
    return found->second.known->digests;
}

// Duplicate keys count once: keys {a, a, b} leave `remaining` at 2. A key already queued or
// running is not queued again; the waiter joins that read.
void DigestStore::whenDone(const std::vector<std::string>& keys, Clock::time_point deadline,
                           Callback done) {
    auto waiter = std::make_shared<Waiter>();
    waiter->deadline = deadline;
    waiter->done = std::move(done);
    const std::set<std::string> unique(keys.begin(), keys.end());
    Firing firing;
    {
        const std::lock_guard lock(mutex_);
        // Once stopping, `done` is destroyed uncalled along with the waiter.
        if (stopping_) {
            return;
        }
        waiter->remaining = unique.size();
        for (const std::string& key : unique) {
            Entry& entry = entries_[key];
            entry.waiters.push_back(waiter);
            if (!entry.queued && !entry.running) {
                queueLocked(key, entry);
            }
        }
        // No keys: Ready at once, on this thread, after the lock is released.
        if (unique.empty()) {
            waiter->fired = true;
            firing.emplace_back(waiter, Outcome::Ready);
        } else if (deadline <= Clock::now()) {
            // Too late already; the reads stay queued for whoever asks next.
            waiter->fired = true;
            firing.emplace_back(waiter, Outcome::TimedOut);
        } else {
            waiting_.push_back(waiter);
            timeReady_.notify_one();
        }
    }
    fire(firing, {});
}

// A key being read is marked `again` so finish() queues it once more; a queued key needs nothing,
// as its read has not begun.
void DigestStore::refresh(const std::string& key) {
    const std::lock_guard lock(mutex_);
    if (stopping_) {
        return;
    }
    Entry& entry = entries_[key];
    if (entry.running) {
        entry.again = true;
    } else if (!entry.queued) {
        queueLocked(key, entry);
    }
}

// The lock is released before refresh(), which takes it again.
void DigestStore::refreshIfKnown(const std::string& key) {
    {
        const std::lock_guard lock(mutex_);
        const auto found = entries_.find(key);
        if (found == entries_.end() || !found->second.known) {
            return;
        }
    }
    refresh(key);
}

// The entry itself stays while it is queued, running or has waiters; dropIfIdleLocked() removes it
// otherwise.
void DigestStore::forget(const std::string& key) {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        return;
    }
    found->second.unsettled = false;
    if (found->second.known) {
        found->second.known.reset();
        changedLocked();
    }
    dropIfIdleLocked(key);
}

// Every idle entry is erased, including idle ones among `keys`; erase() returns the next position,
// so the loop goes on safely.
void DigestStore::keepOnly(const std::set<std::string>& keys) {
    const std::lock_guard lock(mutex_);
    for (auto at = entries_.begin(); at != entries_.end();) {
        Entry& entry = at->second;
        if (keys.count(at->first) == 0) {
            entry.unsettled = false;
            if (entry.known) {
                entry.known.reset();
                changedLocked();
            }
        }
        at = entry.idle() ? entries_.erase(at) : std::next(at);
    }
}

bool DigestStore::keepsChanging(const std::string& key) const {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    return found != entries_.end() && found->second.unsettled;
}

// Woken by finish() after each read and by stop(); the predicate is checked again each time, and
// false is returned when the timeout passes first.
bool DigestStore::waitUntilKnown(const std::string& key, const FileIdentity& identity,
                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return jobDone_.wait_for(lock, timeout, [&] {
        const auto found = entries_.find(key);
        return found != entries_.end() && found->second.known &&
               found->second.known->identity == identity;
    });
}

std::uint64_t DigestStore::computations() const {
    const std::lock_guard lock(mutex_);
    return computations_;
}

std::size_t DigestStore::size() const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        entries_.begin(), entries_.end(), [](const auto& item) { return item.second.known; }));
}

// `stopped_` turns the destructor's call after an explicit one into nothing; `stopping_` makes
// workers, the timekeeper, whenDone() and refresh() give up.
void DigestStore::stop() {
    {
        const std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        stopping_ = true;
    }
    workReady_.notify_all();
    timeReady_.notify_all();
    jobDone_.notify_all();
    for (std::jthread& worker : workers_) {
        // A stop request lets digestsOfFile() abandon a read, which then ends as Stopped.
        worker.request_stop();
    }
    for (std::jthread& worker : workers_) {
        worker.join();
    }
    timekeeper_.join();
    // Taken after every thread has ended, so no waiter can fire meanwhile; callbacks die when the
    // last shared pointer does.
    std::vector<std::shared_ptr<Waiter>> dropped;
    std::optional<DigestTable> unsaved;
    {
        const std::lock_guard lock(mutex_);
        dropped.swap(waiting_);
        for (auto& [key, entry] : entries_) {
            entry.waiters.clear();
        }
        if (saveDue_) {
            saveDue_.reset();
            unsaved = tableLocked();
        }
    }
    // The callbacks may hold connections; they go here, outside the lock.
    dropped.clear();
    if (unsaved) {
        save(*unsaved);
    }
}

// The lock is held except while reading and firing. `known` is copied because the entry may change
// while the file is being read; `running` keeps the entry from being erased.
void DigestStore::work(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        workReady_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            return;
        }
        const std::string key = std::move(queue_.front());
        queue_.pop_front();
        Entry& entry = entries_[key];
        entry.queued = false;
        entry.running = true;
        const std::optional<CachedDigests> known = entry.known;
        lock.unlock();

        const JobResult result = digest(key, known, stop);
        if (result.kind == JobResult::Kind::Failed) {
            logMessage("digests of " + printable(key) +
                       " not computed: " + printable(result.problem));
        }
        Firing firing;
        lock.lock();
        finish(key, result, firing);
        lock.unlock();
        // Outside the lock, so a callback that calls back into the store cannot deadlock.
        fire(firing, result.problem);
        lock.lock();
    }
}

// Chooses the result kind: Gone when the path no longer resolves to itself or is not a regular
// file, Unchanged when the identity still matches, Digested once a read ends with the identity it
// began with.
DigestStore::JobResult DigestStore::digest(const std::string& key,
                                           const std::optional<CachedDigests>& known,
                                           std::stop_token stop) {
    using Kind = JobResult::Kind;
    const fs::path path = root_ / key;
    try {
        // The key was a resolved path inside the data folder; one that now leads elsewhere
        // through a symbolic link is not followed.
        std::error_code error;
        // A failure leaves an empty path, which also differs and counts as Gone.
        if (fs::canonical(path, error) != path) {
            return {Kind::Gone, {}, {}};
        }
        // O_NONBLOCK keeps an open of a FIFO from blocking before fstat turns it away.
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd) {
            const int openError = errno;
            return meansGone(openError) ? JobResult{Kind::Gone, {}, {}}
                                        : JobResult{Kind::Failed, {}, std::strerror(openError)};
        }
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
            return {Kind::Gone, {}, {}};
        }
        FileIdentity identity = identityOf(status);
        if (known && known->identity == identity) {
            return {Kind::Unchanged, *known, {}};
        }
        // Each attempt compares against the identity seen after the previous one; three reads that
        // each see a change end as Unsettled.
        for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
            const auto started = Clock::now();
            const auto digests = digestsOfFile(fd.get(), stop);
            // No digests is taken as a stop request, not a failure.
            if (!digests) {
                return {Kind::Stopped, {}, {}};
            }
            {
                const std::lock_guard lock(mutex_);
                // Counted per read, including reads that are then discarded.
                ++computations_;
            }
            const FileIdentity after = identityOf(fd.get());
            if (after == identity) {
                logMessage("digests of " + printable(key) +
                           " computed: " + std::to_string(identity.size) + " bytes in " +
                           secondsText(Clock::now() - started));
                return {Kind::Digested, {identity, *digests}, {}};
            }
            identity = after;
        }
        return {Kind::Unsettled, {}, {}};
    } catch (const std::exception& error) {
        return {Kind::Failed, {}, error.what()};
    }
}

// Stopped leaves waiters in place for stop() to drop. Gone and Unsettled count as done for
// waiters; Failed answers every waiter of this key that has not yet been answered, at once.
void DigestStore::finish(const std::string& key, const JobResult& result, Firing& firing) {
    using Kind = JobResult::Kind;
    Entry& entry = entries_[key];
    entry.running = false;
    if (result.kind == Kind::Stopped) {
        return;
    }
    entry.unsettled = result.kind == Kind::Unsettled;
    if (result.kind == Kind::Digested) {
        entry.known = result.digests;
        changedLocked();
    } else if (result.kind == Kind::Gone && entry.known) {
        entry.known.reset();
        changedLocked();
    }
    for (const std::shared_ptr<Waiter>& waiter : entry.waiters) {
        // Already answered by a deadline or by another key's failure.
        if (waiter->fired) {
            continue;
        }
        if (result.kind == Kind::Failed) {
            waiter->fired = true;
            firing.emplace_back(waiter, Outcome::Failed);
        } else if (--waiter->remaining == 0) {
            waiter->fired = true;
            firing.emplace_back(waiter, Outcome::Ready);
        }
    }
    entry.waiters.clear();
    if (!firing.empty()) {
        // Only searched when something fired, since only fired waiters are removed.
        std::erase_if(waiting_, [](const auto& waiter) { return waiter->fired; });
    }
    if (entry.again) {
        entry.again = false;
        queueLocked(key, entry);
    } else {
        dropIfIdleLocked(key);
    }
    jobDone_.notify_all();
}

// Each pass answers waiters whose time has come, else writes a due save, else sleeps until the
// earliest deadline or save time; deadlines of max() are never waited for. After each unlocked
// step it goes round again, as state may have changed.
void DigestStore::keepTime() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto now = Clock::now();
        Firing firing;
        std::optional<Clock::time_point> next = saveDue_;
        for (const std::shared_ptr<Waiter>& waiter : waiting_) {
            if (waiter->deadline <= now) {
                waiter->fired = true;
                firing.emplace_back(waiter, Outcome::TimedOut);
            } else if (waiter->deadline != Clock::time_point::max()) {
                next = next ? std::min(*next, waiter->deadline) : waiter->deadline;
            }
        }
        if (!firing.empty()) {
            std::erase_if(waiting_, [](const auto& waiter) { return waiter->fired; });
            lock.unlock();
            fire(firing, {});
            lock.lock();
            continue;
        }
        if (saveDue_ && *saveDue_ <= now) {
            saveDue_.reset();
            const DigestTable table = tableLocked();
            lock.unlock();
            save(table);
            lock.lock();
            continue;
        }
        if (next) {
            timeReady_.wait_until(lock, *next);
        } else {
            timeReady_.wait(lock);
        }
    }
}

void DigestStore::queueLocked(const std::string& key, Entry& entry) {
    entry.queued = true;
    queue_.push_back(key);
    workReady_.notify_one();
}

// Only the first change schedules a write: with a 2000 ms delay, changes at 0 s and 1.5 s are both
// written at 2 s.
void DigestStore::changedLocked() {
    if (settings_.cacheFile && settings_.saveCache && !saveDue_) {
        saveDue_ = Clock::now() + settings_.saveDelay;
        timeReady_.notify_one();
    }
}

void DigestStore::dropIfIdleLocked(const std::string& key) {
    const auto found = entries_.find(key);
    if (found != entries_.end()) {
        if (found->second.idle()) {
            entries_.erase(found);
        }
    }
}

// A snapshot, so the file is written without holding the lock.
DigestTable DigestStore::tableLocked() const {
    DigestTable table;
    for (const auto& [key, entry] : entries_) {
        if (entry.known) {
            table.emplace(key, *entry.known);
        }
    }
    return table;
}

// Runs only on the timekeeper or in stop() after it is joined, so lastSaveProblem_ is never used
// by two threads at once. A success clears it, so a later failure is logged again.
void DigestStore::save(const DigestTable& table) {
    try {
        saveDigestCache(*settings_.cacheFile, table);
        lastSaveProblem_.clear();
    } catch (const std::exception& error) {
        // A folder that stays unwritable is said once, not after every change.
        if (lastSaveProblem_ != error.what()) {
            lastSaveProblem_ = error.what();
            logMessage("digest cache " + printable(settings_.cacheFile->string()) +
                       " not written: " + printable(error.what()));
        }
    }
}

// Only Failed gets the problem text; other outcomes get an empty string.
void DigestStore::fire(Firing& firing, const std::string& problem) {
    for (auto& [waiter, outcome] : firing) {
        try {
            waiter->done(outcome, outcome == Outcome::Failed ? problem : std::string());
        } catch (const std::exception& error) {
            logMessage("answering after digests failed: " + printable(error.what()));
        }
        // Whatever the callback holds, a connection for one, is let go now, not whenever the
        // last file it waited for is done.
        waiter->done = nullptr;
    }
    firing.clear();
}

}  // namespace quorin::service
