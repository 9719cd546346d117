#pragma once

// The listings of the file sets, built once per change of their set and served from memory.
//
// A set's listing is built the first time it is asked for, on the cache's own thread, never on
// the thread that asks: that one is called back once the listing is there, or NotReady once the
// patience is over (the build goes on for whoever asks next). From then on the set is built
// again whenever it changes, and until the new listing is complete every request gets the last
// complete one. A change is told by changed() and reached() (the file watcher, through
// DigestUpkeep), or found by looking at the set's files again every recheck interval: often
// where nothing watches them, seldom where something does, to catch what a watcher cannot see
// (a file written in place and never closed, a link into a folder nobody watches). A set with a
// file left out because it kept changing is built again at every look, often, until the file
// is listed. A build whose bytes are those already served changes nothing, the signature's time
// included.
//
// With a signer each new listing is signed as it is built: issued at that time, never before
// the set's signature served before it, and signed again once half its lifetime has passed, so
// no signature is served past its expiry. A request gets a listing and its signature together,
// so the two always match.
//
// A set found gone by a build is forgotten. A failed build (a bad overrides file, a file that
// cannot be read) is served as such until a change is told, and built again at every look: a
// failure need not show in the files.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/listing_json.h"
#include "service/listing_signer.h"

namespace quorin::service {

// What a request for a listing gets.
struct ListingResult {
    enum class Status {
        Listed,      // `body`, and `signature` with a signer
        UnknownSet,  // there is no such file set
        NotReady,    // the listing was not built within the patience
        Failed,      // `error`: OverridesError, std::system_error or std::runtime_error
    };
    Status status = Status::Failed;
    std::shared_ptr<const std::string> body;
    std::shared_ptr<const std::string> signature;  // the signature document of exactly `body`
    std::exception_ptr error;
};

// What one build of a set's listing found.
struct ListingBuild {
    ListingResult::Status status = ListingResult::Status::Failed;  // never NotReady
    std::vector<FileEntry> entries;                                // Listed, ordered by name
    std::exception_ptr error;                                      // Failed
    // Stands for everything the listing was made from; a look at the set later gives the same
    // text while nothing of it changed. Empty when the build could not tell.
    std::string fingerprint;
    // Keys (paths relative to the data folder) outside the set's own folder that the listing
    // was made from: files linked from elsewhere, the overrides file's target.
    std::set<std::string> reaches;
    std::vector<std::string> leftOut;  // names of files left out because they keep changing

    static ListingBuild failure(std::exception_ptr error) {
        ListingBuild build;
        build.error = std::move(error);
        return build;
    }
};

struct ListingCacheSettings {
    // How long a request waits for a listing not built yet.
    std::chrono::milliseconds patience{std::chrono::seconds(30)};
    // How often a set is looked at for changes nothing told of.
    std::chrono::milliseconds recheckUnwatched{std::chrono::seconds(5)};
    std::chrono::milliseconds recheckWatched{std::chrono::minutes(5)};
    const ListingSigner* signer = nullptr;  // kept by the caller
};

class ListingCache {
  public:
    // Runs `task` on the cache's thread, later.
    using Post = std::function<void(std::function<void()> task)>;
    // Builds the listing of the set and calls `done` once, on the thread it was called on or
    // from a task it gave to `post`.
    using Builder = std::function<void(const std::string& refid, const Post& post,
                                       std::function<void(ListingBuild)> done)>;
    // The set's fingerprint as it is now (ListingBuild::fingerprint); none when the set is gone.
    // May throw, which counts as a change.
    using Inspector = std::function<std::optional<std::string>(const std::string& refid)>;
    using Callback = std::function<void(ListingResult)>;

    // Starts the cache's two threads: one builds, one keeps time.
    ListingCache(Builder builder, Inspector inspector, ListingCacheSettings settings);
    ListingCache(const ListingCache&) = delete;
    ListingCache& operator=(const ListingCache&) = delete;
    ~ListingCache();

    // Calls `done` once with the listing of `refid`: at once, on this thread, when one is
    // built; otherwise from a thread of the cache. `done` must not throw.
    void get(const std::string& refid, Callback done);

    // Something of the set `refid` changed; nothing happens for a set not asked for yet.
    void changed(const std::string& refid);
    // The file of `key` (relative to the data folder) changed: sets whose listings reach it
    // are built again.
    void reached(const std::string& key);
    // Anything may have changed (the watcher lost events).
    void changedAll();
    // Changes in the folder `folder` (relative to the data folder; empty for the data folder
    // itself) are told from now on. A set whose folder and reached folders are all watched is
    // looked at only every `recheckWatched`.
    void watched(const std::string& folder);

    // How many builds were started, and how many looks at a set's files were taken.
    std::uint64_t builds() const;
    std::uint64_t rechecks() const;
    // How many sets have a listing or wait for their first.
    std::size_t size() const;

    // Ends the threads and drops waiting callbacks uncalled; the destructor calls it too.
    void stop();

  private:
    using Clock = std::chrono::steady_clock;
    struct Waiter {
        Clock::time_point deadline;
        Callback done;
    };
    struct Signature {
        std::shared_ptr<const std::string> document;
        std::chrono::system_clock::time_point issued;
    };
    struct Set {
        bool complete = false;  // a build has ended: what follows is its
        ListingResult::Status status = ListingResult::Status::Failed;
        std::shared_ptr<const std::string> body;
        std::exception_ptr error;
        std::string fingerprint;
        std::set<std::string> reaches;
        std::vector<std::string> leftOut;
        std::optional<Signature> signature;
        std::chrono::system_clock::time_point lastIssued{};
        bool queued = false;
        bool building = false;
        Clock::time_point buildStarted{};
        bool again = false;  // changed during the build under way
        bool renewing = false;
        Clock::time_point recheckDue = Clock::time_point::max();
        std::vector<Waiter> waiters;
    };
    using Firing = std::vector<std::pair<Callback, ListingResult>>;

    void build(const std::string& refid);
    void finish(const std::string& refid, ListingBuild build);
    void recheck(const std::string& refid);
    void renew(const std::string& refid);
    Signature sign(const std::string& refid, const std::string& body,
                   std::chrono::system_clock::time_point notBefore) const;
    void post(std::function<void()> task);
    void work();
    void keepTime();
    Clock::time_point dueLocked(Clock::time_point now, Firing& firing);

    void postLocked(std::function<void()> task);
    void changedLocked(const std::string& refid, Set& set);
    bool watchedLocked(const std::string& refid, const Set& set) const;
    Clock::duration recheckIntervalLocked(const std::string& refid, const Set& set) const;
    bool servableLocked(const Set& set) const;
    ListingResult resultLocked(const Set& set) const;
    std::chrono::system_clock::time_point renewalDue(const Signature& signature) const;
    static void fire(Firing& firing);

    const Builder builder_;
    const Inspector inspector_;
    const ListingCacheSettings settings_;

    mutable std::mutex mutex_;
    std::condition_variable workReady_;
    std::condition_variable timeChanged_;
    std::map<std::string, Set> sets_;
    std::deque<std::function<void()>> tasks_;
    std::set<std::string> watchedFolders_;
    bool stopping_ = false;
    std::uint64_t builds_ = 0;
    std::uint64_t rechecks_ = 0;

    std::thread worker_;
    std::thread timekeeper_;
    bool stopped_ = false;
};

}  // namespace quorin::service
