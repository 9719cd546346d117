#pragma once

// The digests of the served files, computed by threads of their own so that no request thread
// ever reads a whole file to answer a listing.
//
// Files are known by their resolved path relative to the data folder (the key), so a file that
// two sets reach through symbolic links is read once. A file is read by one thread at a time
// and only when its identity (service/file_digest.h) differs from the one its kept digests were
// computed for; whoever asks for a file already queued or being read joins that read. The
// digests are kept in a cache file, written a moment after they change rather than per file,
// and loaded at start, so a restart reads only what changed meanwhile.
//
// A file whose identity changed during each of three reads in a row keeps changing: the read
// gives up without digests and without failing those who wait (keepsChanging() tells), so a
// listing can leave that one file out rather than fail.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/digest_cache.h"
#include "service/file_digest.h"

namespace quorin::service {

struct DigestStoreSettings {
    std::optional<std::filesystem::path> cacheFile;  // none: nothing is kept across restarts
    // Whether the cache file is written; false reads it and leaves it as it is, for a run (a
    // publish) that must not change the running service's file.
    bool saveCache = true;
    // Reading files is mostly waiting for the disk; a second thread keeps the disk busy while
    // the first hashes what it read.
    unsigned threads = 2;
    // How long after a change the cache file is written; more changes within it are written
    // with it.
    std::chrono::milliseconds saveDelay{2000};
};

class DigestStore {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Outcome { Ready, Failed, TimedOut };
    // `problem` says why with Failed.
    using Callback = std::function<void(Outcome outcome, const std::string& problem)>;

    // `root` is the data folder, resolved. Loads the cache file and starts the threads.
    DigestStore(std::filesystem::path root, DigestStoreSettings settings);
    DigestStore(const DigestStore&) = delete;
    DigestStore& operator=(const DigestStore&) = delete;
    ~DigestStore();

    // The digests of `key` when they were computed for a file with `identity`.
    std::optional<FileDigests> find(const std::string& key, const FileIdentity& identity) const;

    // Calls `done` once, from a thread of the store, when each of `keys` has been looked at
    // (and read when its digests were not current) after this call: Ready, then find() and
    // keepsChanging() tell what was found; Failed as soon as one of them cannot be read (a file
    // that keeps changing is not a failure); TimedOut when `deadline`
    // comes first (Clock::time_point::max(): never), at once on this thread when it has passed
    // already (the keys are still queued). `done` must not throw. It is never called once
    // stop() has begun: it is dropped instead.
    void whenDone(const std::vector<std::string>& keys, Clock::time_point deadline, Callback done);

    // `key` may have changed: it is looked at again, after a read going on if there is one.
    void refresh(const std::string& key);
    // As refresh(), for a key whose digests are kept; others are left alone.
    void refreshIfKnown(const std::string& key);
    // The file of `key` is gone.
    void forget(const std::string& key);
    // Forgets every kept digest but those of `keys`, files that no longer exist among them.
    void keepOnly(const std::set<std::string>& keys);

    // Whether the last read of `key` gave up because the file kept changing; false again once
    // it is read whole, gone or forgotten.
    bool keepsChanging(const std::string& key) const;

    // Blocks until the digests of `key` for `identity` are kept, or `timeout` passes first.
    bool waitUntilKnown(const std::string& key, const FileIdentity& identity,
                        std::chrono::milliseconds timeout) const;

    // How many times a file was read to compute its digests.
    std::uint64_t computations() const;
    // How many files have digests kept.
    std::size_t size() const;

    // Ends the threads (a read going on is abandoned), drops every waiting callback uncalled and
    // writes the cache file if it changed. Call it before anything a callback holds goes away;
    // the destructor calls it too.
    void stop();

  private:
    struct Waiter;
    struct Entry {
        std::optional<CachedDigests> known;
        bool queued = false;
        bool running = false;
        bool again = false;  // changed while being read: look at it once more
        bool unsettled = false;  // the last read gave up: the file kept changing
        std::vector<std::shared_ptr<Waiter>> waiters;

        // Holds nothing worth keeping: it may go.
        bool idle() const { return !known && !unsettled && !queued && !running && waiters.empty(); }
    };
    struct JobResult;
    using Firing = std::vector<std::pair<std::shared_ptr<Waiter>, Outcome>>;

    void work(std::stop_token stop);
    JobResult digest(const std::string& key, const std::optional<CachedDigests>& known,
                     std::stop_token stop);
    void finish(const std::string& key, const JobResult& result, Firing& firing);
    void keepTime();
    void queueLocked(const std::string& key, Entry& entry);
    void changedLocked();
    void dropIfIdleLocked(const std::string& key);
    DigestTable tableLocked() const;
    void save(const DigestTable& table);
    static void fire(Firing& firing, const std::string& problem);

    const std::filesystem::path root_;
    const DigestStoreSettings settings_;

    mutable std::mutex mutex_;
    std::condition_variable workReady_;
    std::condition_variable timeReady_;
    mutable std::condition_variable jobDone_;
    std::map<std::string, Entry> entries_;
    std::deque<std::string> queue_;
    std::vector<std::shared_ptr<Waiter>> waiting_;  // every waiter not yet fired
    std::optional<Clock::time_point> saveDue_;
    bool stopping_ = false;
    std::uint64_t computations_ = 0;
    std::string lastSaveProblem_;

    std::vector<std::jthread> workers_;
    std::thread timekeeper_;
    bool stopped_ = false;
};

}  // namespace quorin::service
