/*
 * Caches one listing per file set, keyed by refid. A worker thread runs builds and other tasks,
 * and a timekeeper thread schedules rechecks and renewals. get() answers at once when a set is
 * complete and, if a signer is set, validly signed; otherwise it queues the callback until a build
 * finishes or its patience runs out. Changes reported through changed(), reached(), changedAll()
 * or watched(), and those a recheck finds by comparing the inspector's fingerprint, queue a
 * rebuild through changedLocked. Set state sits in sets_ under mutex_; building, hashing, signing,
 * inspecting and callbacks run outside it.
 */
#include "service/listing_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "service/access_log.h"
#include "service/file_digest.h"

namespace quorin::service {
namespace {

using SystemClock = std::chrono::system_clock;

// However far away the next thing to do, time is looked at again after this: the system clock,
// which signatures go by, may jump.
constexpr std::chrono::minutes kLongestNap{1};

std::string secondsText(std::chrono::steady_clock::duration duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(duration).count());
    return text;
}

// Returns "unknown" instead of throwing, since the digest is only written to a log line.
std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        return "unknown";
    }
    return lowerHex(digest, size);
}

// For example, "a/b/c" gives "a/b"; a key with no slash gives the empty string, the same name
// watchedLocked checks for the data folder.
std::string folderOf(const std::string& key) {
    const std::size_t slash = key.rfind('/');
    return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

// Said once when a file is first left out, not at every build while it keeps changing.
void logLeftOut(const std::string& refid, const std::vector<std::string>& before,
                const std::vector<std::string>& now) {
    // Only names missing from the previous build's list are logged: with before {a} and now {a,
    // b}, only b is logged.
    for (const std::string& name : now) {
        if (std::find(before.begin(), before.end(), name) == before.end()) {
            logMessage("not listed: " + printable(refid + "/" + name) +
                           ": it keeps changing; it is listed once it has stayed the same while "
                           "it was read",
                       LogLevel::Warning);
        }
    }
}

}  // namespace

ListingCache::ListingCache(Builder builder, Inspector inspector, ListingCacheSettings settings)
    : builder_(std::move(builder)), inspector_(std::move(inspector)), settings_(settings) {
    // Both threads start after the callbacks and settings they read are set.
    worker_ = std::thread([this] { work(); });
    timekeeper_ = std::thread([this] { keepTime(); });
}

ListingCache::~ListingCache() {
    stop();
}

void ListingCache::get(const std::string& refid, Callback done) {
    ListingResult result;
    {
        const std::lock_guard lock(mutex_);
        // Once stop has begun, the callback is dropped without an answer.
        if (stopping_) {
            return;
        }
        const auto [found, added] = sets_.try_emplace(refid);
        Set& set = found->second;
        // The first request for a refid creates its entry and queues the first build. The caller
        // then waits, or is told NotReady at once when patience is zero or negative.
        if (added) {
            changedLocked(refid, set);
        }
        if (servableLocked(set)) {
            result = resultLocked(set);
        } else if (settings_.patience.count() <= 0) {
            result.status = ListingResult::Status::NotReady;
        } else {
            // The timekeeper is woken so it can take the new deadline into account and answer
            // NotReady when that deadline passes.
            set.waiters.push_back({Clock::now() + settings_.patience, std::move(done)});
            timeChanged_.notify_one();
            return;
        }
    }
    // Answered after the lock is released, so a callback that calls back into the cache does not
    // block on mutex_.
    done(std::move(result));
}

void ListingCache::changed(const std::string& refid) {
    const std::lock_guard lock(mutex_);
    // Only refids that were already asked for are rebuilt; other refids are ignored.
    if (const auto found = sets_.find(refid); found != sets_.end()) {
        changedLocked(refid, found->second);
    }
}

void ListingCache::reached(const std::string& key) {
    const std::lock_guard lock(mutex_);
    for (auto& [refid, set] : sets_) {
        // Every set whose reaches holds the key is rebuilt.
        if (set.reaches.count(key) != 0) {
            changedLocked(refid, set);
        }
    }
}

void ListingCache::changedAll() {
    const std::lock_guard lock(mutex_);
    for (auto& [refid, set] : sets_) {
        changedLocked(refid, set);
    }
}

void ListingCache::watched(const std::string& folder) {
    const std::lock_guard lock(mutex_);
    // Only the first report of a folder counts.
    if (!watchedFolders_.insert(folder).second) {
        return;
    }
    // What changed before the watch began was told to nobody: the set is looked at once.
    if (const auto found = sets_.find(folder);
        found != sets_.end() && found->second.complete &&
        found->second.recheckDue != Clock::time_point::max()) {
        // A recheckDue of max marks a look already posted, so only a complete set with no look
        // pending is brought forward.
        found->second.recheckDue = Clock::now();
        timeChanged_.notify_one();
    }
}

std::uint64_t ListingCache::builds() const {
    const std::lock_guard lock(mutex_);
    return builds_;
}

std::uint64_t ListingCache::rechecks() const {
    const std::lock_guard lock(mutex_);
    return rechecks_;
}

std::size_t ListingCache::size() const {
    const std::lock_guard lock(mutex_);
    return sets_.size();
}

void ListingCache::stop() {
    {
        const std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        // stopped_ makes a second call return at once. stopping_ makes both threads exit, get()
        // drop requests and postLocked drop tasks.
        stopped_ = true;
        stopping_ = true;
    }
    workReady_.notify_all();
    timeChanged_.notify_all();
    // Both threads are joined before the sets are taken, so nothing else touches them afterwards.
    worker_.join();
    timekeeper_.join();
    std::map<std::string, Set> dropped;
    std::deque<std::function<void()>> tasks;
    {
        const std::lock_guard lock(mutex_);
        // Swapping into locals lets waiters' callbacks and queued tasks be destroyed after the
        // lock is released.
        dropped.swap(sets_);
        tasks.swap(tasks_);
    }
    // The waiting callbacks may hold connections; they go here, outside the lock.
}

void ListingCache::build(const std::string& refid) {
    {
        const std::lock_guard lock(mutex_);
        const auto found = sets_.find(refid);
        if (found == sets_.end()) {
            return;
        }
        // queued and building change together, so a change reported during the build sets again
        // instead of queueing a second build.
        found->second.queued = false;
        found->second.building = true;
        found->second.buildStarted = Clock::now();
        found->second.again = false;
        ++builds_;
    }
    try {
        // The builder may post further tasks through the first function and reports its result
        // through the second, which calls finish. An exception thrown by the builder becomes a
        // failed build.
        builder_(
            refid, [this](std::function<void()> task) { post(std::move(task)); },
            [this, refid](ListingBuild built) { finish(refid, std::move(built)); });
    } catch (...) {
        finish(refid, ListingBuild::failure(std::current_exception()));
    }
}

void ListingCache::finish(const std::string& refid, ListingBuild build) {
    std::shared_ptr<const std::string> before;
    std::optional<Signature> signedBefore;
    SystemClock::time_point lastIssued;
    Clock::time_point started;
    std::vector<std::string> leftOutBefore;
    {
        // Builds of a set end one after another, on this thread: what is read here stays.
        const std::lock_guard lock(mutex_);
        const auto found = sets_.find(refid);
        if (found == sets_.end()) {
            return;
        }
        started = found->second.buildStarted;
        before = found->second.body;
        signedBefore = found->second.signature;
        lastIssued = found->second.lastIssued;
        leftOutBefore = found->second.leftOut;
    }
    logLeftOut(refid, leftOutBefore, build.leftOut);
    // The expensive part, made outside the lock: requests meanwhile get the listing before.
    std::shared_ptr<const std::string> body;
    std::optional<Signature> signature;
    if (build.status == ListingResult::Status::Listed) {
        std::string text = listingJson(build.entries);
        // A build whose JSON equals the current body keeps the same shared body, so the existing
        // signature stays valid.
        const bool fresh = !before || *before != text;
        if (fresh) {
            // The digest names the listing as its signature does (listing-sha256).
            logMessage("listing of " + refid + " made: " + std::to_string(build.entries.size()) +
                       " entries, " + std::to_string(text.size()) + " bytes, sha256 " +
                       sha256Hex(text) + ", " + secondsText(Clock::now() - started) +
                       " after the build began");
        }
        build.entries.clear();
        body = fresh ? std::make_shared<const std::string>(std::move(text)) : before;
        // A new signature is made when the text changed, when there is none yet, or when the old
        // one has reached its renewal time.
        const bool signatureDue =
            fresh || !signedBefore || renewalDue(*signedBefore) <= SystemClock::now();
        try {
            if (settings_.signer != nullptr && signatureDue) {
                // Passing lastIssued keeps the new issue time from falling before the previous
                // one.
                signature = sign(refid, *body, lastIssued);
            }
        } catch (...) {
            // A signing failure turns the build into a failure and discards the body, so no
            // unsigned listing replaces the old one as servable.
            build = ListingBuild::failure(std::current_exception());
            body.reset();
        }
    }

    Firing firing;
    {
        const std::lock_guard lock(mutex_);
        const auto found = sets_.find(refid);
        if (found == sets_.end()) {
            return;
        }
        Set& set = found->second;
        set.building = false;
        // An unknown set is removed, and every waiter is told so.
        if (build.status == ListingResult::Status::UnknownSet) {
            for (Waiter& waiter : set.waiters) {
                firing.emplace_back(std::move(waiter.done),
                                    ListingResult{ListingResult::Status::UnknownSet, {}, {}, {}});
            }
            sets_.erase(found);
        } else {
            set.complete = true;
            set.status = build.status;
            set.error = build.error;
            // A file left out is tried again at every look, whatever the files look like then:
            // it may have settled since, without a word from the watcher.
            set.fingerprint = build.leftOut.empty() ? std::move(build.fingerprint) : std::string();
            set.reaches = std::move(build.reaches);
            set.leftOut = std::move(build.leftOut);
            // A changed body invalidates the old signature; the new one, if this build signed, is
            // set just below.
            if (body != set.body) {
                set.body = body;
                set.signature.reset();
            }
            if (signature) {
                set.signature = signature;
                set.lastIssued = signature->issued;
            }
            // The interval depends on whether every folder the set reaches is watched.
            set.recheckDue = Clock::now() + recheckIntervalLocked(refid, set);
            const ListingResult result = resultLocked(set);
            for (Waiter& waiter : set.waiters) {
                firing.emplace_back(std::move(waiter.done), result);
            }
            set.waiters.clear();
            // A change reported during the build queues another build now that this one is over.
            if (set.again) {
                changedLocked(refid, set);
            }
        }
    }
    // Wakes the timekeeper so it picks up the new recheck and renewal times.
    timeChanged_.notify_one();
    fire(firing);
}

void ListingCache::recheck(const std::string& refid) {
    std::string fingerprint;
    {
        const std::lock_guard lock(mutex_);
        // Counts every look taken, including those that find the set busy or gone.
        ++rechecks_;
        const auto found = sets_.find(refid);
        if (found == sets_.end() || found->second.building || found->second.queued) {
            return;
        }
        Set& set = found->second;
        // A failure need not show in the files (a disk error, a file that cannot be read): it
        // is tried again.
        if (set.status == ListingResult::Status::Failed) {
            changedLocked(refid, set);
            return;
        }
        fingerprint = set.fingerprint;
    }
    bool same = false;
    try {
        const std::optional<std::string> now = inspector_(refid);
        // An empty stored fingerprint never matches, so a set with files left out is always
        // rebuilt. An inspector that returns nothing or throws also leads to a rebuild.
        same = now && !fingerprint.empty() && *now == fingerprint;
    } catch (const std::exception& error) {
        logMessage("file set " + refid + " not looked at: " + printable(error.what()));
    }
    const std::lock_guard lock(mutex_);
    const auto found = sets_.find(refid);
    // The lock was released during the inspection, so the set may have gone or been queued
    // meanwhile.
    if (found == sets_.end() || found->second.building || found->second.queued) {
        return;
    }
    if (same) {
        // Nothing changed, so only the next look is scheduled.
        found->second.recheckDue = Clock::now() + recheckIntervalLocked(refid, found->second);
        timeChanged_.notify_one();
    } else {
        changedLocked(refid, found->second);
    }
}

void ListingCache::renew(const std::string& refid) {
    std::shared_ptr<const std::string> body;
    SystemClock::time_point lastIssued;
    {
        const std::lock_guard lock(mutex_);
        const auto found = sets_.find(refid);
        if (found == sets_.end()) {
            return;
        }
        body = found->second.body;
        lastIssued = found->second.lastIssued;
    }
    std::optional<Signature> signature;
    if (body) {
        try {
            signature = sign(refid, *body, lastIssued);
        } catch (const std::exception& error) {
            // A build signs it again, and fails if it cannot, which is retried.
            logMessage(
                "the listing of " + refid + " was not signed again: " + printable(error.what()),
                LogLevel::Error);
        }
    }
    Firing firing;
    {
        const std::lock_guard lock(mutex_);
        const auto found = sets_.find(refid);
        if (found == sets_.end()) {
            return;
        }
        Set& set = found->second;
        set.renewing = false;
        // A build may have replaced the listing meanwhile, signed afresh.
        if (!signature) {
            // When signing fails, a rebuild follows, which signs again or fails.
            changedLocked(refid, set);
        } else if (set.body == body) {
            // Applied only if the body that was signed is still the set's body.
            set.signature = signature;
            set.lastIssued = signature->issued;
            // Waiters held back because the signature had expired are answered now.
            if (servableLocked(set)) {
                const ListingResult result = resultLocked(set);
                for (Waiter& waiter : set.waiters) {
                    firing.emplace_back(std::move(waiter.done), result);
                }
                set.waiters.clear();
            }
        }
    }
    timeChanged_.notify_one();
    fire(firing);
}

// The issue time is floored to whole seconds and is never before notBefore; for example, now at
// 10.7 s with notBefore at 12 s gives 12 s.
ListingCache::Signature ListingCache::sign(const std::string& refid, const std::string& body,
                                           SystemClock::time_point notBefore) const {
    // Whole seconds, as the document says it: the time renewals and expiry go by.
    const auto issued =
        std::chrono::floor<std::chrono::seconds>(std::max(SystemClock::now(), notBefore));
    return {std::make_shared<const std::string>(settings_.signer->document(refid, body, issued)),
            issued};
}

void ListingCache::post(std::function<void()> task) {
    const std::lock_guard lock(mutex_);
    postLocked(std::move(task));
}

void ListingCache::postLocked(std::function<void()> task) {
    // After stop begins, tasks are dropped; stop() discards any still queued.
    if (stopping_) {
        return;
    }
    tasks_.push_back(std::move(task));
    workReady_.notify_one();
}

void ListingCache::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        workReady_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_) {
            return;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        // The task runs unlocked, because build, recheck and renew take mutex_ themselves.
        lock.unlock();
        try {
            task();
        } catch (const std::exception& error) {
            logMessage("listing work failed: " + printable(error.what()), LogLevel::Error);
        }
        lock.lock();
    }
}

// Each round collects expired waiters and due work, answers the waiters after releasing the lock,
// then looks again. When nothing fires, it sleeps until the earliest deadline, at most kLongestNap
// away, or until timeChanged_ is notified.
void ListingCache::keepTime() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        Firing firing;
        const Clock::time_point next = dueLocked(Clock::now(), firing);
        if (!firing.empty()) {
            lock.unlock();
            fire(firing);
            lock.lock();
            continue;
        }
        timeChanged_.wait_until(lock, next);
    }
}

ListingCache::Clock::time_point ListingCache::dueLocked(Clock::time_point now, Firing& firing) {
    Clock::time_point next = now + kLongestNap;
    const SystemClock::time_point wallNow = SystemClock::now();
    for (auto& [refid, set] : sets_) {
        // Waiters past their deadline are answered NotReady; the rest set how soon the loop must
        // wake.
        std::erase_if(set.waiters, [&](Waiter& waiter) {
            if (waiter.deadline > now) {
                next = std::min(next, waiter.deadline);
                return false;
            }
            firing.emplace_back(std::move(waiter.done),
                                ListingResult{ListingResult::Status::NotReady, {}, {}, {}});
            return true;
        });
        // Rechecks and renewals apply only to a settled set, not one unbuilt, building or queued.
        if (!set.complete || set.building || set.queued) {
            continue;
        }
        if (set.recheckDue <= now) {
            set.recheckDue = Clock::time_point::max();  // until the look is taken
            postLocked([this, refid = refid] { recheck(refid); });
        } else {
            next = std::min(next, set.recheckDue);
        }
        if (set.signature && !set.renewing) {
            const SystemClock::time_point due = renewalDue(*set.signature);
            if (due <= wallNow) {
                set.renewing = true;
                postLocked([this, refid = refid] { renew(refid); });
            } else {
                // Renewal is due in system time. The gap is carried over to the steady clock and
                // rounded up so the wake is not early: due 30.2 s ahead wakes about 30.2 s later,
                // but never more than a minute ahead.
                next = std::min(next, now + std::chrono::ceil<Clock::duration>(due - wallNow));
            }
        }
    }
    return next;
}

// A set already building is marked to build again, and one already queued needs nothing more, so
// bursts of changes merge into one build.
void ListingCache::changedLocked(const std::string& refid, Set& set) {
    if (set.building) {
        set.again = true;
    } else if (!set.queued) {
        set.queued = true;
        postLocked([this, refid] { build(refid); });
    }
}

bool ListingCache::watchedLocked(const std::string& refid, const Set& set) const {
    // The overrides file lies in the data folder itself.
    if (watchedFolders_.count("") == 0 || watchedFolders_.count(refid) == 0) {
        return false;
    }
    return std::all_of(set.reaches.begin(), set.reaches.end(), [this](const std::string& key) {
        return watchedFolders_.count(folderOf(key)) != 0;
    });
}

ListingCache::Clock::duration ListingCache::recheckIntervalLocked(const std::string& refid,
                                                                  const Set& set) const {
    // Sets with files left out keep the unwatched interval, since a file settling down is not
    // reported by the watcher.
    return watchedLocked(refid, set) && set.leftOut.empty() ? settings_.recheckWatched
                                                            : settings_.recheckUnwatched;
}

bool ListingCache::servableLocked(const Set& set) const {
    if (!set.complete) {
        return false;
    }
    // A status other than Listed, or any listing when there is no signer, is servable as soon as
    // it is complete.
    if (set.status != ListingResult::Status::Listed || settings_.signer == nullptr) {
        return true;
    }
    return set.signature &&
           SystemClock::now() < set.signature->issued + settings_.signer->lifetime();
}

ListingResult ListingCache::resultLocked(const Set& set) const {
    ListingResult result;
    result.status = set.status;
    result.error = set.error;
    // Only a listed set carries a body and signature.
    if (set.status == ListingResult::Status::Listed) {
        result.body = set.body;
        if (set.signature) {
            result.signature = set.signature->document;
        }
    }
    return result;
}

SystemClock::time_point ListingCache::renewalDue(const Signature& signature) const {
    // For example, a 24-hour lifetime issued at time T is renewed from T plus 12 hours.
    return signature.issued + settings_.signer->lifetime() / 2;
}

void ListingCache::fire(Firing& firing) {
    for (auto& [done, result] : firing) {
        // A callback that throws is logged, and the remaining ones are still answered.
        try {
            done(std::move(result));
        } catch (const std::exception& error) {
            logMessage("answering with a listing failed: " + printable(error.what()));
        }
    }
    firing.clear();
}

}  // namespace quorin::service
