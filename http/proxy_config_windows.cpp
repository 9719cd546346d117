/*
 * Reads the current user's Internet Options proxy settings through WinHTTP and makes them the
 * desktop part of SystemProxyConfigSource on Windows. readInternetOptions copies the three strings
 * to UTF-8 and reports a failed read through its error argument. The desktop lambda turns a
 * successful read into a configuration for the URL, and a failed one into a reading marked not
 * found that carries the Windows error code.
 */
#include "http/proxy_config.h"

#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <utility>

#include "http/winhttp_strings.h"

namespace quorin::common::cloud {
namespace {

std::optional<InternetOptionsProxy> readInternetOptions(int& error) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    const BOOL read = ::WinHttpGetIEProxyConfigForCurrentUser(&config);
    // Owned at once, so that they are freed on every way out, the failed call's included.
    const WinHttpString autoConfigUrl(config.lpszAutoConfigUrl);
    const WinHttpString proxy(config.lpszProxy);
    const WinHttpString proxyBypass(config.lpszProxyBypass);
    if (!read) {
        // Read before any other call can replace the thread's last error.
        error = static_cast<int>(::GetLastError());
        return std::nullopt;
    }
    InternetOptionsProxy options;
    options.autoDetect = config.fAutoDetect != FALSE;
    options.autoConfigUrl = utf8FromWide(autoConfigUrl.get());
    options.proxy = utf8FromWide(proxy.get());
    options.proxyBypass = utf8FromWide(proxyBypass.get());
    return options;
}

}  // namespace

InternetOptionsReader currentUserInternetOptions() {
    // The plain function is the reader and keeps no state, so every lookup queries WinHTTP again.
    return readInternetOptions;
}

SystemProxyConfigSource::SystemProxyConfigSource()
    : SystemProxyConfigSource(processEnvironment(), currentUserInternetOptions()) {}

SystemProxyConfigSource::SystemProxyConfigSource(EnvironmentLookup environment,
                                                 InternetOptionsReader internetOptions)
    : environment_(std::move(environment)) {
    // With no reader, desktop_ stays unset.
    if (!internetOptions) {
        return;
    }
    desktop_ = [read = std::move(internetOptions)](const std::string& url) {
        ProxyConfigReading reading;
        int error = 0;
        if (const std::optional<InternetOptionsProxy> options = read(error)) {
            reading.configuration = internetOptionsConfiguration(url, *options);
        } else {
            reading.found = false;
            reading.errorCode = error;
        }
        return reading;
    };
}

}  // namespace quorin::common::cloud
