#pragma once

// Which proxy a request goes through, asked by the transport before every transfer: the proxy the
// user entered in the proxy dialog when there is one (chooseProxy), else what discovery finds.
//
// One discovery run, for a URL:
//   1. Read the user's configuration (http/proxy_config.h).
//   2. If it names a configuration script or auto-discovery, let the resolver evaluate it for the
//      URL; the first proxy of its answer is the result, and a direct answer means no proxy.
//   3. If there was nothing to evaluate, or the resolver failed, the fixed proxy is the result.
//   4. A result of ":" or "::" means no proxy.
// Each step logs at DEBUG/DEBUG2, a failed resolver at WARNING, and the run ends with a DEBUG line
// naming the result and the run's duration; proxies and script URLs appear in the log only as
// maskedProxy (http/proxy_config.h) shows them. Runs are serialised by one process-wide lock, which
// is held for the whole run, resolver included. Nothing is cached between runs except what
// libproxy keeps itself (see LibproxyResolver) or WinHTTP in its session (WinHttpProxyResolver),
// so a changed setting applies to the next request.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/libproxy_library.h"
#include "http/proxy_config.h"

namespace quorin::common::cloud {

// The proxy for a request to `url` (UTF-8, complete with its query), from the user's environment
// and desktop settings, scripts and auto-discovery evaluated by libproxy on Linux and by WinHTTP
// on Windows. The text is handed to libcurl unchanged ("proxy.example:3128",
// "http://10.0.0.1:8080", "socks5://..."); empty means no proxy. Never fails because of the
// configuration or the network; throws std::runtime_error only when the local time cannot be
// read for the run's timing.
std::string detectProxy(std::string url);

// Finds the proxy for a request to `url`; detectProxy is the one the transport uses.
using ProxyDetector = std::function<std::string(const std::string& url)>;

// The proxy a request to `url` goes through, in the form of detectProxy's answer. The proxy the
// user entered in the proxy dialog comes first: when "cloud.ini" in the working directory
// (support/settings_file.h) has it enabled and not empty, it is the answer (blanks around it
// dropped) and `detect` is not called; discovery would only find again what failed before the
// user was asked. Without the file, with the proxy switched off or left empty, the answer is
// `detect(url)`. The file is read for every request, so a proxy saved while the program runs
// applies from the next request on. Logs the choice and its reason at DEBUG, the proxy masked
// (maskedProxy).
std::string chooseProxy(const std::string& url, const ProxyDetector& detect = detectProxy);

// What a resolver made of a script or auto-discovery for one URL.
struct ProxyResolution {
    bool succeeded = false;
    int errorCode = 0;                 // why not, when !succeeded
    std::vector<std::string> proxies;  // best first; "direct://" or "DIRECT" (any case) = none
};

class ProxyResolver {
public:
    virtual ~ProxyResolver() = default;
    // Evaluates `configuration.scriptUrl` for `url`, or auto-discovery when it is empty.
    virtual ProxyResolution resolve(const std::string& url,
                                    const ProxyConfiguration& configuration) = 0;
};

// Evaluates scripts and auto-discovery with libproxy (scripts need its webkit plugin), loaded at
// run time (libproxy_library.h): without it, it fails with LibraryMissing and discovery goes on
// with the fixed proxy of the configuration.
//
// Libproxy takes its configuration from the process environment (http_proxy=pac+URL, wpad://, in
// its own order of variables, see libproxyEnvironmentInput) and, with its desktop plugins
// installed, from the desktop settings; there is no call to hand it a script URL. Changing the
// environment from a worker thread is unsafe (other threads, libcurl among them, read it without
// a lock), so this resolver never does. It asks libproxy only when libproxy will see the very
// configuration it is given:
//   - libproxy's environment input for the URL is exactly "pac+<scriptUrl>" or "wpad://", or
//   - libproxy has no environment input and the configuration came from the desktop settings,
//     which libproxy then reads through its own desktop plugin (without that plugin it answers
//     direct, i.e. no proxy);
// otherwise it fails with InputNotVisible and discovery falls back to the fixed proxy.
//
// Libproxy answers "direct://" also when a script cannot be downloaded, when auto-discovery finds
// none, and for URLs its no_proxy variable lists, so those cases read as "no proxy", not as
// failures.
class LibproxyResolver final : public ProxyResolver {
public:
    enum ErrorCode : int {
        FactoryUnavailable = 1,  // px_proxy_factory_new failed; tried again next time
        InputNotVisible = 2,     // libproxy would evaluate something else, see above
        NoAnswer = 3,            // px_proxy_factory_get_proxies gave nothing
        LibraryMissing = 4,      // libproxy cannot be loaded
    };

    // `library`: the file name libproxy is loaded by (tests name one that is not there).
    explicit LibproxyResolver(std::string library = kLibproxyName)
        : libraryName_(std::move(library)) {}

    // The text libproxy 0.4's environment module reads as its configuration for `url`:
    // _PX_DEBUG_PACURL (as "pac+" and its value); then for https https_proxy, HTTPS_PROXY, for ftp
    // ftp_proxy, FTP_PROXY; then http_proxy, HTTP_PROXY. The first variable that is set is taken,
    // even when empty; nullopt when none is set or the one taken is empty.
    static std::optional<std::string> libproxyEnvironmentInput(const std::string& url,
                                                               const EnvironmentLookup& lookup);

    // Thread-safe. The one libproxy factory of the process is made on first use and never freed:
    // freeing it unloads the webkit plugin while JavaScriptCore's threads still run, which crashes
    // the process. Libproxy keeps a downloaded script in it for as long as the script URL stays
    // the same.
    ProxyResolution resolve(const std::string& url,
                            const ProxyConfiguration& configuration) override;

private:
    std::string libraryName_;
};

// Evaluates scripts and auto-discovery with WinHTTP (Windows only): WinHttpGetProxyForUrl in one
// WinHTTP session kept for the resolver's life, which keeps what it downloaded and detected. A
// script is evaluated when the configuration names one (auto-discovery is then not tried), else
// auto-discovery asks DHCP and DNS. The first attempt sends no Windows logon to a server that
// asks for one; a server that insists (ERROR_WINHTTP_LOGIN_FAILURE) is asked again with it. The
// answer maps to proxies as winHttpAnswerProxies (http/winhttp_proxy_text.h) says; a failure's
// code is WinHTTP's error code (ERROR_WINHTTP_AUTODETECTION_FAILED when no script was found,
// ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, ...), and NoSession when no session can be opened.
// Downloads of a script are bounded by a time limit of `timeLimitSeconds` per step (name lookup,
// connection, sending, receiving).
class WinHttpProxyResolver final : public ProxyResolver {
public:
    enum ErrorCode : int {
        NoSession = 1,
    };

    explicit WinHttpProxyResolver(int timeLimitSeconds = 10);
    ~WinHttpProxyResolver() override;
    WinHttpProxyResolver(const WinHttpProxyResolver&) = delete;
    WinHttpProxyResolver& operator=(const WinHttpProxyResolver&) = delete;

    // Thread-safe.
    ProxyResolution resolve(const std::string& url,
                            const ProxyConfiguration& configuration) override;

private:
    class Session;
    std::unique_ptr<Session> session_;
};

// One discovery run over the given sources; detectProxy() is this with the system's configuration
// and LibproxyResolver (Linux) or WinHttpProxyResolver (Windows). Both must outlive the object.
// Runs of every instance share the one lock.
class ProxyDiscovery {
public:
    ProxyDiscovery(ProxyConfigSource& source, ProxyResolver& resolver);
    std::string detect(const std::string& url);

private:
    ProxyConfigSource& source_;
    ProxyResolver& resolver_;
};

}  // namespace quorin::common::cloud
