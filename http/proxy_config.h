#pragma once

// The user's proxy configuration for one request, read the way desktop programs find it: from the
// proxy environment variables, else from the desktop's settings (GNOME's on Linux, the user's
// Internet Options on Windows). Proxy discovery (http/proxy_discovery.h) decides what to do with
// it; nothing here talks to the network.
//
// Environment, for a URL with scheme S (compared without regard to case):
//   s_proxy, S_PROXY, all_proxy, ALL_PROXY; the first one that is set and not empty decides, and
//   the desktop settings are then not read at all. That is libcurl's order, so a fixed proxy found
//   here is the one libcurl would have taken from the environment by itself; unlike libcurl,
//   HTTP_PROXY is honoured too (a desktop program is no CGI script, where that name is unsafe).
//   Its value means:
//     "pac+URL"               the automatic configuration script at URL,
//     "wpad://"               web proxy auto-discovery,
//     "direct://" or "DIRECT" (any case) no proxy, explicitly,
//     anything else           the fixed proxy, kept as written.
//   no_proxy is not read: the bypass list plays no part in discovery.
//
// GNOME (GSettings schema org.gnome.system.proxy), read only when no variable applies:
//   mode 'auto'    autoconfig-url names the script; when it is empty, auto-discovery;
//   mode 'manual'  the fixed proxy "host:port" of the sub-schema for the URL's scheme (https, ftp,
//                  else http), when it has a host and a port; IPv6 hosts are bracketed;
//   anything else  no proxy.
//   The settings are read with the `gsettings` program; where it or the schema is missing, the
//   desktop simply has no configuration.
//
// Windows, read only when no variable applies: the current user's Internet Options as WinHTTP
// reports them (http/winhttp_proxy_text.h says how they map): "Automatically detect settings",
// the configuration script's address, and the fixed proxy of the URL's scheme unless the bypass
// list names the URL's host. Settings that cannot be read count as a request for auto-discovery
// (ProxyConfigReading::found is false, errorCode the system's error code).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quorin::common::cloud {

// Where a configuration came from. Libproxy reads the environment, and the desktop settings only
// through its own plugins, so the resolver must know which of them it is asked to evaluate.
enum class ProxySettingsOrigin { None, Environment, Desktop };

// What the user configured, in the shape discovery works on. The readers here set at most one of
// the three; other sources may set several (a script then wins over auto-discovery, and both are
// tried before the fixed proxy).
struct ProxyConfiguration {
    bool autoDetect = false;
    std::string scriptUrl;
    std::string fixedProxy;  // handed to libcurl unchanged, e.g. "proxy.example:3128"
    ProxySettingsOrigin origin = ProxySettingsOrigin::None;

    bool operator==(const ProxyConfiguration&) const = default;
};

// A configuration, or the reason why none could be read at all.
struct ProxyConfigReading {
    bool found = true;
    int errorCode = 0;  // meaningful only when !found
    ProxyConfiguration configuration;
};

class ProxyConfigSource {
public:
    virtual ~ProxyConfigSource() = default;
    // The configuration that applies to requests for `url` (UTF-8, complete).
    virtual ProxyConfigReading read(const std::string& url) = 0;
};

// The value of an environment variable, nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
// Reads the process environment.
EnvironmentLookup processEnvironment();

// The scheme of `url` in lower case ("https"); "http" when the URL has none, as libcurl assumes.
std::string urlScheme(const std::string& url);

// A proxy as a log line may show it: the user information replaced by "***", as in
// "http://***@proxy.example:3128" or "***@proxy.example:3128". The user information is everything
// before the last "@", after "scheme://" when the text begins with one; taking the last "@" keeps
// a password with an unencoded "@" hidden. Text without "@" is returned as it is. Every log line
// that names a proxy, a configuration script or a value of a proxy variable goes through this.
std::string maskedProxy(const std::string& proxy);

// A proxy taken apart at its user information, found as maskedProxy finds it.
struct ProxyUserInfo {
    std::string address;   // the proxy without the user information and its "@"
    std::string userInfo;  // "user:password" as written, still percent-encoded; empty: none
};
ProxyUserInfo splitProxyUserInfo(const std::string& proxy);

// `text` with maskedProxy() applied to every word that holds an "@", words being separated by
// blanks, quotes, angle brackets, parentheses, commas and semicolons. For free text that may quote
// a proxy, such as libcurl's own messages ("... == 'http://user:secret@host:3128'"); a password
// that contains one of the separators is hidden only up to it.
std::string withMaskedProxies(const std::string& text);

// The configuration the environment gives for `url` (origin Environment), or nullopt when no
// variable applies.
std::optional<ProxyConfiguration> environmentProxyConfiguration(const std::string& url,
                                                                const EnvironmentLookup& lookup);

// Keys of a GSettings schema and its child schemas: (schema id, key) -> the value as GVariant
// text, e.g. {"org.gnome.system.proxy", "mode"} -> "'manual'".
using GSettingsValues = std::map<std::pair<std::string, std::string>, std::string>;

class GSettingsReader {
public:
    virtual ~GSettingsReader() = default;
    // Every key of `schema` and its children; nullopt when they cannot be read.
    virtual std::optional<GSettingsValues> readTree(const std::string& schema) = 0;
};

// Runs `<program> list-recursively <schema>` (program looked up on PATH, no shell, the process's
// environment, standard error discarded). A program that cannot be started, fails, or has not
// finished within `timeLimit` (then it is killed) gives nullopt.
class GSettingsCommandReader final : public GSettingsReader {
public:
    explicit GSettingsCommandReader(std::string program = "gsettings",
                                    std::chrono::milliseconds timeLimit = std::chrono::seconds(5));
    std::optional<GSettingsValues> readTree(const std::string& schema) override;

private:
    std::string program_;
    std::chrono::milliseconds timeLimit_;
};

// Asks `reader` again only when something the settings are read from has changed since the last
// reading: the variables that choose the settings store and schemas, and the store files of
// dconf and of the key-file backend (their size, time and inode). Running `gsettings` costs tens
// of milliseconds, which a file set of thousands of small files would pay per file; a change of
// the settings still takes effect at the next request.
class ChangeAwareGSettingsReader final : public GSettingsReader {
public:
    explicit ChangeAwareGSettingsReader(std::shared_ptr<GSettingsReader> reader);
    std::optional<GSettingsValues> readTree(const std::string& schema) override;

private:
    std::shared_ptr<GSettingsReader> reader_;
    std::string lastSchema_;
    std::string lastFingerprint_;
    std::optional<GSettingsValues> lastValues_;
    bool valid_ = false;
};

// The lines "schema key value" that `gsettings list-recursively` prints; other lines are skipped.
GSettingsValues parseGSettingsListing(const std::string& listing);

// The text of a GVariant string literal ('...' or "..." with backslash escapes); nullopt when
// `text` is no string literal.
std::optional<std::string> parseGVariantString(const std::string& text);

// The configuration the GNOME settings give for `url` (origin Desktop), or nullopt when they hold
// no proxy mode.
std::optional<ProxyConfiguration> desktopProxyConfiguration(const std::string& url,
                                                            const GSettingsValues& values);

// The current user's Internet Options (Windows), as WinHttpGetIEProxyConfigForCurrentUser tells
// them, in UTF-8.
struct InternetOptionsProxy {
    bool autoDetect = false;    // "Automatically detect settings"
    std::string autoConfigUrl;  // "Use automatic configuration script"; empty: none
    std::string proxy;          // the proxy list (http/winhttp_proxy_text.h); empty: none
    std::string proxyBypass;    // the bypass list

    bool operator==(const InternetOptionsProxy&) const = default;
};

// The configuration the Internet Options give for `url` (origin Desktop): auto-discovery and the
// script as they are, the first proxy of the list for the URL's scheme as the fixed proxy unless
// the bypass list names the URL's host.
ProxyConfiguration internetOptionsConfiguration(const std::string& url,
                                                const InternetOptionsProxy& options);

// The current user's Internet Options, read through WinHTTP (Windows only); nullopt with `error`
// set to the system's error code when they cannot be read.
using InternetOptionsReader = std::function<std::optional<InternetOptionsProxy>(int& error)>;
InternetOptionsReader currentUserInternetOptions();

// The user's configuration: the environment, else the desktop's settings, else nothing.
// On Linux reading never fails: GNOME settings that cannot be read count as not configured.
class SystemProxyConfigSource final : public ProxyConfigSource {
public:
    // The process environment and the desktop: the `gsettings` program on Linux, the Internet
    // Options on Windows.
    SystemProxyConfigSource();
    // Linux: the GNOME settings through `desktop` (null: none).
    SystemProxyConfigSource(EnvironmentLookup environment,
                            std::shared_ptr<GSettingsReader> desktop);
    // Windows: the Internet Options through `internetOptions`.
    SystemProxyConfigSource(EnvironmentLookup environment, InternetOptionsReader internetOptions);

    ProxyConfigReading read(const std::string& url) override;

private:
    // The desktop's configuration for a URL, once the environment had none.
    using DesktopLookup = std::function<ProxyConfigReading(const std::string& url)>;

    EnvironmentLookup environment_;
    DesktopLookup desktop_;
};

}  // namespace quorin::common::cloud
