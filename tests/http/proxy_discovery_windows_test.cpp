// Proxy discovery on Windows: the Internet Options as WinHTTP reads them from the registry, and
// scripts evaluated by WinHTTP. The registry the tests write is a scratch key that stands in for
// HKEY_CURRENT_USER in this process only, so the user's own settings are neither read nor changed.

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/proxy_config.h"
#include "http/proxy_discovery.h"
#include "support/logging.h"
#include "tests/test_util/captured_log.h"

namespace quorin::common::cloud {
namespace {

// The request whose proxy the tests look up. Its https scheme picks the "https=" entry of a
// per-scheme proxy list, and its host files.example is the one host for which the served script
// returns the case's answer.
const std::string kUrl = "https://files.example/dl/files?refid=7&machineid=abc";

// Both spellings of each name are listed, so neither the lower- nor the upper-case form is left
// set while a test runs.
const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "ftp_proxy",  "FTP_PROXY",  "all_proxy",   "ALL_PROXY"};

// Clears the proxy variables for one test and puts them back afterwards.
class NoProxyVariables {
public:
    // Only variables that currently have a value are saved. Each listed name is then set to the
    // empty string, which the C runtime treats as removing it from the environment.
    NoProxyVariables() {
        for (const char* name : kProxyVariables) {
            if (const char* value = std::getenv(name)) {
                saved_[name] = value;
            }
            ::_putenv_s(name, "");
        }
    }
    // Saved names get their old value back. Names that were unset before are emptied again, which
    // leaves them unset as they were.
    ~NoProxyVariables() {
        for (const char* name : kProxyVariables) {
            const auto found = saved_.find(name);
            ::_putenv_s(name, found == saved_.end() ? "" : found->second.c_str());
        }
    }
    // Copying is deleted so that exactly one object restores the environment on destruction.
    NoProxyVariables(const NoProxyVariables&) = delete;
    NoProxyVariables& operator=(const NoProxyVariables&) = delete;

private:
    // Each name that was set before the test, with its value; names absent here were unset.
    std::map<std::string, std::string> saved_;
};

// Builds an EnvironmentLookup from a fixed map instead of the process environment. A name not in
// the map gives nullopt, so unset stays distinct from empty. For example,
// lookupIn({{"https_proxy", "env.example:3128"}}) answers "env.example:3128" for https_proxy and
// nullopt for HTTPS_PROXY.
EnvironmentLookup lookupIn(std::map<std::string, std::string> variables) {
    return
        [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
            const auto found = variables.find(name);
            if (found == variables.end()) {
                return std::nullopt;
            }
            return found->second;
        };
}

// Shorthand that fills ProxyConfiguration in its field order: auto-detect, script address, fixed
// proxy, origin.
ProxyConfiguration configured(bool autoDetect, std::string scriptUrl, std::string fixedProxy,
                              ProxySettingsOrigin origin) {
    return {autoDetect, std::move(scriptUrl), std::move(fixedProxy), origin};
}

// --- The source, with the Internet Options stubbed ---------------------------------------------

TEST(WindowsProxyConfigSource, TheEnvironmentFirstThenTheInternetOptions) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        // optionsRead is whether the stubbed Internet Options reader is expected to be called at
        // all.
        std::optional<InternetOptionsProxy> options;  // nullopt: they cannot be read
        bool optionsRead;
        ProxyConfigReading expected;
    };
    // Options with every field set. For the https kUrl, the expected fixed proxy is the "https="
    // entry, secure.example:443, together with auto-detect and the script address.
    const InternetOptionsProxy everything{true, "http://pac.example/p.pac",
                                          "http=plain.example:80;https=secure.example:443",
                                          "<local>"};
    // In the first case https_proxy is set, so the reader must not be called and the origin is
    // Environment. In the third, http_proxy does not apply to an https URL, so the options are
    // read after all. In the last, the reader fails: found is false, its error code is passed
    // through, and the configuration stays default.
    const std::vector<Case> cases = {
        {"a variable decides alone",
         {{"https_proxy", "env.example:3128"}},
         everything,
         false,
         {true, 0,
          configured(false, "", "env.example:3128", ProxySettingsOrigin::Environment)}},
        {"without variables the Internet Options",
         {},
         everything,
         true,
         {true, 0,
          configured(true, "http://pac.example/p.pac", "secure.example:443",
                     ProxySettingsOrigin::Desktop)}},
        {"a variable for another scheme does not count",
         {{"http_proxy", "env.example:3128"}},
         InternetOptionsProxy{false, "", "secure.example:443", ""},
         true,
         {true, 0, configured(false, "", "secure.example:443", ProxySettingsOrigin::Desktop)}},
        {"options that cannot be read",
         {},
         std::nullopt,
         true,
         {false, ERROR_FILE_NOT_FOUND, ProxyConfiguration{}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool read = false;
        // The reader stub records that it was called and sets the error only when it has no
        // options to return, as a failing read would.
        SystemProxyConfigSource source(lookupIn(c.variables),
                                       [&](int& error) -> std::optional<InternetOptionsProxy> {
                                           read = true;
                                           if (!c.options) {
                                               error = ERROR_FILE_NOT_FOUND;
                                           }
                                           return c.options;
                                       });
        const ProxyConfigReading reading = source.read(kUrl);
        EXPECT_EQ(read, c.optionsRead);
        EXPECT_EQ(reading.found, c.expected.found);
        EXPECT_EQ(reading.errorCode, c.expected.errorCode);
        EXPECT_EQ(reading.configuration, c.expected.configuration);
    }
}

// --- The Internet Options in the registry ------------------------------------------------------

// Flags of the connection settings.
constexpr DWORD kDirect = 0x1;
constexpr DWORD kFixedProxy = 0x2;
constexpr DWORD kScript = 0x4;

// HKEY_CURRENT_USER of this process pointed at a scratch key for one test; the key is removed
// afterwards.
class ScratchCurrentUser {
public:
    // The key name joins the process id and the tick count, so concurrent or repeated runs do not
    // share a key. The key is created under the real HKEY_CURRENT_USER, and then that predefined
    // handle is redirected to it for this process only. Either failure throws, and the destructor
    // then does not run.
    ScratchCurrentUser()
        : name_(L"Software\\QuorinTest-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                std::to_wstring(::GetTickCount64())) {
        if (::RegCreateKeyExW(HKEY_CURRENT_USER, name_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key_, nullptr) != ERROR_SUCCESS ||
            ::RegOverridePredefKey(HKEY_CURRENT_USER, key_) != ERROR_SUCCESS) {
            throw std::runtime_error("cannot make a scratch registry key");
        }
    }
    // The override is undone first, so that HKEY_CURRENT_USER in the delete call means the real
    // hive again, where name_ was created. The handle is closed before its tree is deleted.
    ~ScratchCurrentUser() {
        ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        ::RegCloseKey(key_);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, name_.c_str());
    }
    ScratchCurrentUser(const ScratchCurrentUser&) = delete;
    ScratchCurrentUser& operator=(const ScratchCurrentUser&) = delete;

    // Stores the connection settings the way Internet Options do: a binary value of a version,
    // a change counter, the flags, then the proxy list, the bypass list and the script's address,
    // each as a length and its characters.
    void setConnectionSettings(DWORD flags, const std::string& proxy, const std::string& bypass,
                               const std::string& script) {
        std::vector<BYTE> value;
        // Appends a DWORD low byte first: 0x46 becomes 46 00 00 00.
        const auto number = [&](DWORD n) {
            for (int shift = 0; shift < 32; shift += 8) {
                value.push_back(static_cast<BYTE>((n >> shift) & 0xFF));
            }
        };
        // A length of four bytes, then the characters with no terminator. An empty string adds
        // just four zero bytes.
        const auto text = [&](const std::string& s) {
            number(static_cast<DWORD>(s.size()));
            value.insert(value.end(), s.begin(), s.end());
        };
        number(0x46);
        // The counter starts at 1 and rises with each call, so successive writes within one test
        // differ in this field.
        number(++changes_);
        number(flags);
        text(proxy);
        text(bypass);
        text(script);
        // Thirty-two zero bytes follow the script address.
        value.resize(value.size() + 32, 0);
        HKEY connections = nullptr;
        // The relative path resolves inside the scratch key through the override. RegCreateKeyExW
        // creates any missing intermediate keys.
        const wchar_t* path =
            L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                    &connections, nullptr),
                  ERROR_SUCCESS);
        // The result is kept so the key is closed before asserting. A failing ASSERT returns from
        // this function, so asserting first would leave the handle open.
        const LONG set = ::RegSetValueExW(connections, L"DefaultConnectionSettings", 0, REG_BINARY,
                                          value.data(), static_cast<DWORD>(value.size()));
        ::RegCloseKey(connections);
        ASSERT_EQ(set, ERROR_SUCCESS);
    }

private:
    std::wstring name_;
    HKEY key_ = nullptr;
    DWORD changes_ = 0;
};

// Members are built in declaration order: proxy variables cleared first, then the scratch key.
// They are torn down in reverse.
class InternetOptionsInTheRegistry : public ::testing::Test {
protected:
    NoProxyVariables variables_;
    ScratchCurrentUser user_;
};

TEST_F(InternetOptionsInTheRegistry, TheFixedProxyOfTheSchemeUnlessBypassed) {
    const std::string proxy = "http=plain.example:8080;https=secure.example:8443";
    const std::string bypass = "<local>;*.corp.example";
    // A fixed per-scheme proxy list with a bypass list, and no script.
    user_.setConnectionSettings(kDirect | kFixedProxy, proxy, bypass, "");

    int error = 0;
    // The stored lists come back unchanged, with auto-detect off and no script address. error is
    // printed only to explain a mismatch.
    EXPECT_EQ(currentUserInternetOptions()(error),
              (InternetOptionsProxy{false, "", proxy, bypass}))
        << "error " << error;

    // http and https each take their own entry. "intranet" has no dot, so "<local>" bypasses it.
    // files.corp.example matches "*.corp.example". A bypassed host gives the empty string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {kUrl, "secure.example:8443"},
        {"http://files.example/dl", "plain.example:8080"},
        {"https://intranet/dl", ""},
        {"https://files.corp.example/dl", ""},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(detectProxy(url), expected) << url;
    }
    {
        // The capture lasts only for this block, so the second capture below sees just the later
        // lookup.
        const test::CapturedLog log(DEBUG2);
        detectProxy(kUrl);
        EXPECT_TRUE(log.has("Proxy use IE config: secure.example:8443")) << log.text();
    }

    // Read again for every request: switched off, the proxy is gone from the next one on.
    user_.setConnectionSettings(kDirect, proxy, bypass, "");
    // The settings were rewritten with only kDirect, and detectProxy reads them anew, so the proxy
    // is gone.
    const test::CapturedLog log(DEBUG2);
    EXPECT_EQ(detectProxy(kUrl), "");
    EXPECT_TRUE(log.has("Proxy not detected.")) << log.text();
}

// Serves one proxy auto-configuration script on a loopback port from its own thread, which waits
// on events only.
class PacServer {
public:
    // The zeroed address has port 0, so the system picks a free loopback port, and getsockname
    // reads back which one. Any failure throws before the thread exists.
    explicit PacServer(std::string script) : script_(std::move(script)) {
        WSADATA data{};
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            throw std::runtime_error("no Winsock");
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (listener_ == INVALID_SOCKET ||
            ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on a loopback port");
        }
        port_ = ntohs(address.sin_port);
        // stop_ is manual-reset and starts unsignaled. accept_ is signaled on pending connections
        // through WSAEventSelect.
        stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        accept_ = ::WSACreateEvent();
        ::WSAEventSelect(listener_, accept_, FD_ACCEPT);
        // The thread starts last, once every handle it waits on exists.
        thread_ = std::thread([this] { serve(); });
    }
    // Stop is signaled and the thread joined before the handles it waits on are closed.
    ~PacServer() {
        ::SetEvent(stop_);
        thread_.join();
        ::closesocket(listener_);
        ::WSACloseEvent(accept_);
        ::CloseHandle(stop_);
        ::WSACleanup();
    }
    PacServer(const PacServer&) = delete;
    PacServer& operator=(const PacServer&) = delete;

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int requests() const { return requests_; }

private:
    // The loop runs only while the accept event is the one signaled. WaitForMultipleObjects
    // reports the lowest signaled index, so stop wins when both are set, and a wait failure also
    // ends the loop.
    void serve() {
        const HANDLE events[] = {stop_, accept_};
        while (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            ::WSAResetEvent(accept_);
            const SOCKET client = ::accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET) {
                continue;
            }
            // An accepted socket inherits the listener's event selection; back to blocking.
            ::WSAEventSelect(client, nullptr, 0);
            u_long blocking = 0;
            ::ioctlsocket(client, static_cast<long>(FIONBIO), &blocking);
            // A ten-second receive timeout keeps a client that never ends its headers from
            // blocking this thread forever, and with it the join in the destructor.
            const DWORD limit = 10000;
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                         sizeof limit);
            answer(client);
            ::closesocket(client);
        }
    }

    // Reads until the blank line that ends the headers. The path and any body are ignored, so
    // every path gets the same script. A closed or timed-out connection returns without counting a
    // request.
    void answer(SOCKET client) {
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return;
            }
            request.append(buffer, static_cast<std::size_t>(got));
        }
        ++requests_;
        // Content-Length is the script's byte count, and the connection is closed after one
        // response.
        const std::string response =
            "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
            "Content-Length: " +
            std::to_string(script_.size()) + "\r\nConnection: close\r\n\r\n" + script_;
        ::send(client, response.data(), static_cast<int>(response.size()), 0);
        ::shutdown(client, SD_SEND);
    }

    std::string script_;
    SOCKET listener_ = INVALID_SOCKET;
    unsigned short port_ = 0;
    HANDLE stop_ = nullptr;
    WSAEVENT accept_ = nullptr;
    // Atomic because the server thread increments it while the test thread reads it.
    std::atomic<int> requests_{0};
    std::thread thread_;
};

TEST_F(InternetOptionsInTheRegistry, AScriptIsEvaluatedByWinHttp) {
    struct Case {
        const char* name;
        std::string answer;  // what FindProxyForURL returns
        std::string proxy;
    };
    const std::vector<Case> cases = {
        {"a proxy, then direct", "PROXY 127.0.0.1:3128; DIRECT", "127.0.0.1:3128"},
        {"direct", "DIRECT", ""},
        {"a proxy alone", "PROXY 127.0.0.1:3128", "127.0.0.1:3128"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script returns DIRECT for any host but files.example, and the case's answer for that
        // host.
        const PacServer server(
            "function FindProxyForURL(url, host) {\n"
            "    if (host != \"files.example\") { return \"DIRECT\"; }\n"
            "    return \"" +
            c.answer + "\";\n}\n");
        // A path of its own per case, so that no script downloaded before is reused.
        const std::string script = server.url("/proxy-" + std::to_string(++number) + ".pac");
        // Only a script is configured, with no fixed proxy to fall back on.
        user_.setConnectionSettings(kDirect | kScript, "", "", script);
        const test::CapturedLog log(DEBUG2);

        // The first PROXY entry of the answer is expected; DIRECT alone gives the empty string.
        EXPECT_EQ(detectProxy(kUrl), c.proxy);

        EXPECT_TRUE(log.has("Proxy IE settings found config url: " + script)) << log.text();
        EXPECT_FALSE(log.has("WARNING")) << log.text();
        // Confirms the script really was fetched from this server.
        EXPECT_GE(server.requests(), 1);
    }
}

// A port on which nothing listens: one that was just taken and given back.
unsigned short closedPort() {
    // Binds port 0 to be given a free port, reads its number, and closes the socket, so nothing
    // listens there unless another process takes it in between.
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    ::bind(probe, reinterpret_cast<const sockaddr*>(&address), length);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::closesocket(probe);
    ::WSACleanup();
    return ntohs(address.sin_port);
}

// The script cannot be downloaded from the closed port, so the fixed proxy configured alongside it
// must be used.
TEST_F(InternetOptionsInTheRegistry, AScriptThatCannotBeDownloadedFallsBackToTheFixedProxy) {
    const std::string script = "http://127.0.0.1:" + std::to_string(closedPort()) + "/gone.pac";
    user_.setConnectionSettings(kDirect | kFixedProxy | kScript, "fallback.example:3128", "",
                                script);
    const test::CapturedLog log(DEBUG2);

    EXPECT_EQ(detectProxy(kUrl), "fallback.example:3128");

    // The expected text has two spaces before "Code:" and the WinHTTP error number in decimal.
    EXPECT_TRUE(log.has("WARNING: Proxy detection failed for: " + kUrl + "  Code: " +
                        std::to_string(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT)))
        << log.text();
    EXPECT_TRUE(log.has("Proxy use IE config: fallback.example:3128")) << log.text();
}

}  // namespace
}  // namespace quorin::common::cloud
