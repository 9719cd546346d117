/*
 * Windows side of discovery. A WinHttpProxyResolver keeps one lazily opened WinHTTP session and
 * asks WinHttpGetProxyForUrl to evaluate a script or auto-discovery, trying once more with
 * automatic logon when the server demands it. The Session's mutex serialises calls on that
 * session. detectProxy wires the system configuration source and this resolver into one static
 * ProxyDiscovery.
 */
#include "http/proxy_discovery.h"

#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <mutex>
#include <utility>

#include "http/winhttp_proxy_text.h"
#include "http/winhttp_strings.h"

namespace quorin::common::cloud {
namespace {

struct InternetHandleCloser {
    // Lets unique_ptr close the WinHTTP handle when the session is destroyed.
    void operator()(void* handle) const { ::WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetHandleCloser>;

// The options of one WinHttpGetProxyForUrl call: the script when there is one, else
// auto-discovery.
WINHTTP_AUTOPROXY_OPTIONS autoProxyOptions(const std::wstring& scriptUrl) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (!scriptUrl.empty()) {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        // Points into scriptUrl, which must outlive every use of the returned options.
        options.lpszAutoConfigUrl = scriptUrl.c_str();
    } else {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        // Both DHCP and DNS lookups are allowed for auto-discovery.
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    return options;
}

}  // namespace

// The WinHTTP session the answers are asked in, opened on first use; WinHTTP keeps downloaded
// scripts and detection results in it.
class WinHttpProxyResolver::Session {
public:
    explicit Session(int timeLimitSeconds) : timeLimitSeconds_(timeLimitSeconds) {}

    // The session, opened when it is not yet; null when it cannot be.
    HINTERNET get() {
        if (!handle_) {
            // WinHTTP's own requests use no proxy, so a script is downloaded directly. A failed
            // open leaves handle_ empty and is tried again on the next call.
            handle_.reset(::WinHttpOpen(L"Quorin", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
            if (handle_) {
                // Converts seconds to the milliseconds WinHttpSetTimeouts takes: 10 gives 10000
                // for each of resolve, connect, send and receive.
                const int limit = timeLimitSeconds_ * 1000;
                ::WinHttpSetTimeouts(handle_.get(), limit, limit, limit, limit);
            }
        }
        return handle_.get();
    }

    // Held by resolve across get and both WinHttpGetProxyForUrl calls, because handle_ is created
    // lazily and the session is shared.
    std::mutex mutex;

private:
    int timeLimitSeconds_;
    InternetHandle handle_;
};

WinHttpProxyResolver::WinHttpProxyResolver(int timeLimitSeconds)
    : session_(std::make_unique<Session>(timeLimitSeconds)) {}

WinHttpProxyResolver::~WinHttpProxyResolver() = default;

ProxyResolution WinHttpProxyResolver::resolve(const std::string& url,
                                              const ProxyConfiguration& configuration) {
    ProxyResolution resolution;
    // Taken before get, so two first calls cannot both open a session.
    const std::lock_guard lock(session_->mutex);
    const HINTERNET session = session_->get();
    if (session == nullptr) {
        resolution.errorCode = NoSession;
        return resolution;
    }
    const std::wstring wideUrl = wideFromUtf8(url);
    // Lives until resolve returns, so the pointer that autoProxyOptions stores stays valid through
    // both calls.
    const std::wstring scriptUrl = wideFromUtf8(configuration.scriptUrl);
    WINHTTP_AUTOPROXY_OPTIONS options = autoProxyOptions(scriptUrl);
    WINHTTP_PROXY_INFO answer{};
    BOOL answered = ::WinHttpGetProxyForUrl(session, wideUrl.c_str(), &options, &answer);
    if (!answered && ::GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
        // Only a server that insists gets the user's Windows logon.
        options.fAutoLogonIfChallenged = TRUE;
        answered = ::WinHttpGetProxyForUrl(session, wideUrl.c_str(), &options, &answer);
    }
    // Read straight after the calls, before the owners below are built.
    const DWORD error = answered ? ERROR_SUCCESS : ::GetLastError();
    // Owned before the failure check, so the strings are freed on both paths.
    const WinHttpString proxy(answer.lpszProxy);
    const WinHttpString bypass(answer.lpszProxyBypass);
    if (!answered) {
        resolution.errorCode = static_cast<int>(error);
        return resolution;
    }
    resolution.proxies =
        winHttpAnswerProxies(url, answer.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                             utf8FromWide(proxy.get()), utf8FromWide(bypass.get()));
    resolution.succeeded = true;
    return resolution;
}

std::string detectProxy(std::string url) {
    static SystemProxyConfigSource source;
    static WinHttpProxyResolver resolver;
    static ProxyDiscovery discovery(source, resolver);
    return discovery.detect(url);
}

}  // namespace quorin::common::cloud
