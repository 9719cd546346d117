/*
 * Loads libproxy with dlopen on first request and keeps one LibproxyLibrary per library name in a
 * process-wide map, guarded by one mutex. proxiesFor creates the single factory lazily under that
 * same mutex, then queries it without the lock and copies the null-terminated answer list into
 * strings before libproxy frees it.
 */
#include "http/libproxy_library.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

#include "support/logging.h"

namespace quorin::common::cloud {

const char* const kLibproxyName = "libproxy.so.1";

namespace {

std::mutex& libraryMutex() {
    static std::mutex mutex;
    return mutex;
}

// dlerror returns null when no error was recorded since its last call, hence the fallback text.
std::string lastLoadError() {
    const char* error = ::dlerror();
    return error != nullptr ? error : "unknown error";
}

}  // namespace

LibproxyLibrary::LibproxyLibrary(FactoryNew factoryNew, GetProxies getProxies,
                                 FreeProxies freeProxies)
    : factoryNew_(factoryNew), getProxies_(getProxies), freeProxies_(freeProxies) {}

LibproxyLibrary* LibproxyLibrary::load(const std::string& name) {
    const std::lock_guard lock(libraryMutex());
    // Kept for the process, loaded or not, so that a missing library is looked for and logged
    // once. Never destroyed: the factories must outlive every thread of the process, static
    // destruction included.
    static auto* const loaded = new std::map<std::string, std::unique_ptr<LibproxyLibrary>>();
    if (const auto found = loaded->find(name); found != loaded->end()) {
        return found->second.get();
    }
    // The entry is made before loading, so a failed load leaves a null pointer in the map and
    // later calls for that name return null at once without logging again.
    std::unique_ptr<LibproxyLibrary>& library = (*loaded)[name];
    // RTLD_NOW resolves every symbol now rather than at first call; RTLD_LOCAL keeps libproxy's
    // symbols out of the global namespace.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        LOG_AT(INFO) << name << " cannot be loaded (" << lastLoadError()
                     << "): proxy scripts (PAC) and auto-discovery are not evaluated";
        return nullptr;
    }
    const auto factoryNew = reinterpret_cast<FactoryNew>(::dlsym(handle, "px_proxy_factory_new"));
    const auto getProxies =
        reinterpret_cast<GetProxies>(::dlsym(handle, "px_proxy_factory_get_proxies"));
    const auto freeProxies =
        reinterpret_cast<FreeProxies>(::dlsym(handle, "px_proxy_factory_free_proxies"));
    if (factoryNew == nullptr || getProxies == nullptr || freeProxies == nullptr) {
        LOG_AT(WARNING) << name << " lacks the calls this program uses: proxy scripts (PAC) and "
                        << "auto-discovery are not evaluated";
        return nullptr;  // the handle stays open: unloading a library is never safe to assume
    }
    library.reset(new LibproxyLibrary(factoryNew, getProxies, freeProxies));
    return library.get();
}

std::optional<std::vector<std::string>> LibproxyLibrary::proxiesFor(const std::string& url,
                                                                    Failure& failure) {
    {
        const std::lock_guard lock(libraryMutex());
        // Creation is retried on each call while it fails, so a factory that could not be made
        // once is not remembered as failed.
        if (factory_ == nullptr) {
            factory_ = factoryNew_();
        }
        if (factory_ == nullptr) {
            failure = Failure::NoFactory;
            return std::nullopt;
        }
    }
    // The query runs without the mutex held, so concurrent calls overlap inside libproxy; the
    // deleter frees the list on every return, and is not called when libproxy returned null.
    const std::unique_ptr<char*[], FreeProxies> proxies(getProxies_(factory_, url.c_str()),
                                                        freeProxies_);
    // An empty list (first entry null) counts as no answer, just like a null list; `failure` is
    // written only when nullopt is returned.
    if (!proxies || proxies[0] == nullptr) {
        failure = Failure::NoAnswer;
        return std::nullopt;
    }
    std::vector<std::string> answer;
    for (std::size_t i = 0; proxies[i] != nullptr; ++i) {
        answer.emplace_back(proxies[i]);
    }
    return answer;
}

}  // namespace quorin::common::cloud
