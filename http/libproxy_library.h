#pragma once

// libproxy, loaded at run time. It evaluates proxy scripts (PAC) and auto-discovery, but it is
// not on every desktop and its name is the only part of it that has stayed the same for years,
// so the program neither links it nor stops without it: where it cannot be loaded, discovery
// goes on from the environment and the desktop settings alone.
//
// The three calls used are libproxy's stable C interface: a factory made once, asked for the
// proxies of a URL, and the list it answers freed again.

#include <optional>
#include <string>
#include <vector>

namespace quorin::common::cloud {

// The name libproxy has had on every distribution since 0.4.
extern const char* const kLibproxyName;

class LibproxyLibrary {
public:
    // The library `name`, loaded on the first call for that name and kept for the rest of the
    // process (its script evaluator runs threads that must not lose their code); null when it
    // cannot be loaded or lacks a call, which is logged once per name. Thread-safe.
    static LibproxyLibrary* load(const std::string& name);

    // The proxies libproxy answers for `url`, in its order; nullopt when the factory cannot be
    // made (tried again on the next call) or libproxy answered nothing. The one factory is made
    // on first use and never freed: freeing it unloads the webkit plugin while JavaScriptCore's
    // threads still run. Thread-safe.
    enum class Failure { NoFactory, NoAnswer };
    std::optional<std::vector<std::string>> proxiesFor(const std::string& url, Failure& failure);

private:
    using FactoryNew = void* (*)();
    using GetProxies = char** (*)(void*, const char*);
    using FreeProxies = void (*)(char**);

    LibproxyLibrary(FactoryNew factoryNew, GetProxies getProxies, FreeProxies freeProxies);

    FactoryNew factoryNew_;
    GetProxies getProxies_;
    FreeProxies freeProxies_;
    void* factory_ = nullptr;
};

}  // namespace quorin::common::cloud
