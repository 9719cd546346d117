/*
 * Linux side of discovery. libproxy evaluates scripts and auto-discovery, but only when the input
 * it would read from the environment or the desktop matches the configuration it is asked about.
 * detectProxy ties the system configuration source, this resolver and one ProxyDiscovery together
 * in function-local statics.
 */
#include "http/proxy_discovery.h"

#include <utility>
#include <vector>

#include "http/libproxy_library.h"

namespace quorin::common::cloud {

std::optional<std::string> LibproxyResolver::libproxyEnvironmentInput(
    const std::string& url, const EnvironmentLookup& lookup) {
    // The debug variable wins even when it is empty, which gives plain "pac+".
    if (std::optional<std::string> debugScript = lookup("_PX_DEBUG_PACURL")) {
        return "pac+" + *debugScript;
    }
    const std::string scheme = urlScheme(url);
    std::vector<std::string> names;
    // Scheme-specific names come first only for https and ftp. For https the order is https_proxy,
    // HTTPS_PROXY, http_proxy, HTTP_PROXY, and an empty https_proxy gives nullopt even when
    // http_proxy is set.
    if (scheme == "https" || scheme == "ftp") {
        names = {scheme + "_proxy", scheme == "https" ? "HTTPS_PROXY" : "FTP_PROXY"};
    }
    names.insert(names.end(), {"http_proxy", "HTTP_PROXY"});
    for (const std::string& name : names) {
        if (std::optional<std::string> value = lookup(name)) {
            if (value->empty()) {
                return std::nullopt;
            }
            return value;
        }
    }
    return std::nullopt;
}

ProxyResolution LibproxyResolver::resolve(const std::string& url,
                                          const ProxyConfiguration& configuration) {
    ProxyResolution resolution;
    const std::string wanted =
        configuration.scriptUrl.empty() ? "wpad://" : "pac+" + configuration.scriptUrl;
    const std::optional<std::string> seen = libproxyEnvironmentInput(url, processEnvironment());
    // When there is input, it must equal the wanted text exactly, so script URL S needs "pac+S".
    // Without input, only a configuration from the desktop counts.
    const bool visible =
        seen ? *seen == wanted : configuration.origin == ProxySettingsOrigin::Desktop;
    if (!visible) {
        resolution.errorCode = InputNotVisible;
        return resolution;
    }
    LibproxyLibrary* library = LibproxyLibrary::load(libraryName_);
    if (library == nullptr) {
        resolution.errorCode = LibraryMissing;
        return resolution;
    }
    LibproxyLibrary::Failure failure{};
    std::optional<std::vector<std::string>> proxies = library->proxiesFor(url, failure);
    if (!proxies) {
        // Only a missing factory is told apart; every other failure of proxiesFor reads as no
        // answer.
        resolution.errorCode =
            failure == LibproxyLibrary::Failure::NoFactory ? FactoryUnavailable : NoAnswer;
        return resolution;
    }
    resolution.proxies = std::move(*proxies);
    resolution.succeeded = true;
    return resolution;
}

std::string detectProxy(std::string url) {
    // Built on the first call and shared by all later calls; the discovery lock keeps concurrent
    // calls apart.
    static SystemProxyConfigSource source;
    static LibproxyResolver resolver;
    static ProxyDiscovery discovery(source, resolver);
    return discovery.detect(url);
}

}  // namespace quorin::common::cloud
