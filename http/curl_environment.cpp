/*
 * Keeps libcurl's process-wide state: a once-only global init, two share handles built lazily, and
 * the current transfer limits. Each ShareHandle gives libcurl static lock callbacks that find the
 * object through the share's user data and lock one mutex per kind of shared data. shareHandle
 * returns null while sharing is off, and otherwise the same handle on every call.
 */
#include "http/curl_environment.h"

#include <array>
#include <atomic>
#include <mutex>
#include <new>

namespace quorin::common::cloud {
namespace {

class ShareHandle {
public:
    // Callbacks and user data are set before any data is shared. If curl_share_init fails, get()
    // returns null and transfers run unshared.
    explicit ShareHandle(bool connections) : share_(curl_share_init()) {
        if (share_ == nullptr) {
            return;
        }
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ShareHandle::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ShareHandle::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        if (connections) {
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        }
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    // Lives until the process ends: handles of a worker still running at exit may use it.
    ShareHandle(const ShareHandle&) = delete;
    ShareHandle& operator=(const ShareHandle&) = delete;

    CURLSH* get() const { return share_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<ShareHandle*>(self)->mutexFor(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<ShareHandle*>(self)->mutexFor(data).unlock();
    }
    std::mutex& mutexFor(curl_lock_data data) {
        const auto index = static_cast<std::size_t>(data);
        // There is one mutex per lock_data value, indexed by the enum value; a value at or beyond
        // the array's size uses mutex 0.
        return mutexes_[index < mutexes_.size() ? index : 0];
    }

    CURLSH* share_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

std::atomic<bool> sharingEnabled{true};
std::mutex limitsMutex;
TransferLimits currentLimits;

}  // namespace

void ensureCurlGlobalInit() {
    static std::once_flag once;
    // call_once makes concurrent first callers wait until the init has run.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

namespace {

// The share handle that shares connections too (`connections`) or the one that does not, each
// made at its first use. Built in static storage and never destroyed: see ShareHandle.
CURLSH* shareHandle(bool connections) {
    if (!sharingEnabled.load()) {
        return nullptr;
    }
    ensureCurlGlobalInit();
    // Placement new into raw bytes registers no destructor, so the handles outlive static
    // destruction.
    alignas(ShareHandle) static unsigned char storage[2][sizeof(ShareHandle)];
    if (connections) {
        static ShareHandle* const share = ::new (storage[1]) ShareHandle(true);
        return share->get();
    }
    static ShareHandle* const share = ::new (storage[0]) ShareHandle(false);
    return share->get();
}

}  // namespace

CURLSH* sharedCurlState() { return shareHandle(true); }

CURLSH* sessionSharedCurlState() { return shareHandle(false); }

void setConnectionSharing(bool enabled) { sharingEnabled.store(enabled); }

TransferLimits transferLimits() {
    std::lock_guard guard(limitsMutex);
    // Returns a copy, so a later setTransferLimits does not change limits a caller already holds.
    return currentLimits;
}

void setTransferLimits(const TransferLimits& limits) {
    std::lock_guard guard(limitsMutex);
    currentLimits = limits;
}

}  // namespace quorin::common::cloud
