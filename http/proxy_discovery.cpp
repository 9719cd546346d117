/*
 * Chooses the proxy for one request. chooseProxy prefers the proxy saved in the settings file and
 * otherwise calls a detector. ProxyDiscovery::detect reads the configuration source, asks the
 * resolver when there is a script or auto-discovery, and otherwise falls back to the fixed proxy.
 * Each detect run holds one process-wide mutex from the read to its last log line.
 */
#include "http/proxy_discovery.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "support/logging.h"
#include "support/settings_file.h"
#include "support/text_encoding.h"

namespace quorin::common::cloud {
namespace {

// Held for whole runs, so that a run sees one configuration and the resolver runs one at a time.
std::mutex& discoveryMutex() {
    // A function-local static, built once on the first call with thread-safe initialisation and
    // shared by every ProxyDiscovery.
    static std::mutex mutex;
    return mutex;
}

bool namesDirectAccess(const std::string& proxy) {
    return boost::algorithm::iequals(proxy, "direct://") ||
           boost::algorithm::iequals(proxy, "DIRECT");
}

}  // namespace

ProxyDiscovery::ProxyDiscovery(ProxyConfigSource& source, ProxyResolver& resolver)
    : source_(source), resolver_(resolver) {}

// The line texts are fixed because log readers search for them; "IE settings" stands for the
// user's configuration, whatever its source.
std::string ProxyDiscovery::detect(const std::string& url) {
    const std::lock_guard lock(discoveryMutex());
    const boost::posix_time::ptime start = boost::posix_time::second_clock::local_time();
    LOG_AT(DEBUG) << "Detecting Proxy settings...";
    std::string result;

    const ProxyConfigReading reading = source_.read(url);
    ProxyConfiguration automatic;  // what the resolver is asked to evaluate
    bool evaluate = true;
    if (reading.found) {
        automatic = reading.configuration;
        if (automatic.autoDetect) {
            LOG_AT(DEBUG2) << "Proxy IE settings set to auto detect";
        }
        if (!automatic.scriptUrl.empty()) {
            LOG_AT(DEBUG2) << "Proxy IE settings found config url: "
                           << utf8ToAnsi(maskedProxy(automatic.scriptUrl));
        }
        // Only a script URL or auto-detect gives the resolver work. A reading with neither, such
        // as one with just a fixed proxy, goes straight to that proxy.
        evaluate = automatic.autoDetect || !automatic.scriptUrl.empty();
    } else {
        // A configuration that cannot be read is taken as a request for auto-discovery.
        LOG_AT(DEBUG2) << "Proxy IE settings not found. Code: " << reading.errorCode;
        // evaluate stays true, so the resolver tries auto-discovery; if that fails too, there is
        // no fixed proxy to fall back on.
        automatic.autoDetect = true;
    }

    bool resolved = false;
    if (evaluate) {
        LOG_AT(DEBUG2) << "Proxy detection for url: " << utf8ToAnsi(url);
        const ProxyResolution answer = resolver_.resolve(url, automatic);
        if (!answer.succeeded) {
            LOG_AT(WARNING) << "Proxy detection failed for: " << utf8ToAnsi(url)
                            << "  Code: " << answer.errorCode;
        } else {
            // A successful answer ends the search even when it is empty or direct: the fixed proxy
            // is then not used and the result stays empty.
            resolved = true;
            if (!answer.proxies.empty() && !namesDirectAccess(answer.proxies.front())) {
                LOG_AT(DEBUG2) << "Proxy use auto config: "
                               << utf8ToAnsi(maskedProxy(answer.proxies.front()));
                result = answer.proxies.front();
            }
        }
    }

    if (!resolved) {
        if (reading.found && !reading.configuration.fixedProxy.empty()) {
            LOG_AT(DEBUG2) << "Proxy use IE config: "
                           << utf8ToAnsi(maskedProxy(reading.configuration.fixedProxy));
            result = reading.configuration.fixedProxy;
        } else {
            LOG_AT(DEBUG2) << "Proxy not detected.";
        }
    }

    // These texts name no host (a fixed proxy entered as ":" is one case), so they are cleared and
    // callers see no proxy.
    if (result == ":" || result == "::") {
        LOG_AT(DEBUG) << "Detected proxy settings of : or :: which implies no proxy settings";
        result.clear();
    }

    const boost::posix_time::ptime end = boost::posix_time::second_clock::local_time();
    // second_clock has whole-second resolution, so elapsed is always a multiple of 1000.
    const auto elapsed = (end - start).total_milliseconds();
    if (!result.empty()) {
        LOG_AT(DEBUG) << "Detected proxy: " << maskedProxy(result) << "  Time: " << elapsed
                      << " ms";
    } else {
        LOG_AT(DEBUG) << "No proxy detected.  Time: " << elapsed << " ms";
    }
    return result;
}

std::string chooseProxy(const std::string& url, const ProxyDetector& detect) {
    std::string reason;
    std::error_code error;
    // The error_code overload does not throw; a check that fails counts as no file.
    if (std::filesystem::exists(kProxySettingsFile, error)) {
        ProxySettings saved;
        loadProxySettings(saved);
        // Blanks around the saved proxy are dropped, so a proxy made only of spaces counts as
        // empty.
        std::string proxy = boost::algorithm::trim_copy(wideToAnsi(saved.proxy));
        if (saved.enabled && !proxy.empty()) {
            LOG_AT(DEBUG) << "Proxy for the request: " << maskedProxy(proxy)
                          << "  (entered by the user, " << kProxySettingsFile << ")";
            return proxy;
        }
        // The reason only feeds the log line written after discovery.
        reason = std::string(saved.enabled ? "no proxy given in " : "no proxy enabled in ") +
                 kProxySettingsFile;
    } else {
        reason = std::string("no ") + kProxySettingsFile;
    }
    std::string proxy = detect(url);
    if (proxy.empty()) {
        LOG_AT(DEBUG) << "No proxy for the request  (discovery, " << reason << ")";
    } else {
        LOG_AT(DEBUG) << "Proxy for the request: " << maskedProxy(proxy) << "  (discovery, "
                      << reason << ")";
    }
    return proxy;
}

}  // namespace quorin::common::cloud
