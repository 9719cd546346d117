// The transport's proxy end to end: the user's proxy from "cloud.ini" against the one discovery
// finds, and proxy credentials that reach the proxy but no log line.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/curl_environment.h"
#include "http/http_connection.h"
#include "http/http_request.h"
#include "http/transfer_failure.h"
#include "platform/file_descriptor.h"
#include "support/logging.h"
#include "support/settings_file.h"
#include "tests/http/recording_handler.h"
#include "tests/http/test_https_server.h"
#include "tests/test_util/base64_text.h"
#include "tests/http/trust_test_ca.h"
#include "tests/test_util/captured_log.h"
#include "tests/test_util/env_override.h"
#include "tests/test_util/temp_dir.h"
#include "tests/test_util/working_directory.h"

namespace quorin::common::cloud {
namespace {

using test::CapturedLog;
using test::RecordingHandler;
using test::Route;
using test::TestHttpsServer;
using test::TinyProxy;

// gtest takes ownership of the TrustTestCa environment and runs its set-up before the first test.
// The call sits in a namespace-scope initialiser so that it runs before main starts the tests.
const auto* const trustTestCa = testing::AddGlobalTestEnvironment(new test::TrustTestCa);

// The user and password that the credential tests put into proxy URLs. The tests then look for
// them in the captured logs, both as written and as the Base64 of "user:password".
const std::string kUser = "proxy-user7";
const std::string kSecret = "s3cr3t-Pw";
// Where nothing listens: a proxy that refuses every connection.
const std::string kDeadProxy = "http://127.0.0.1:1";

using test::base64;

// Takes one connection on a loopback port, keeps the request head it receives and answers 407,
// as a proxy that refuses the credentials would. For what tinyproxy cannot check: its BasicAuth
// takes no password with "@" or ":".
class OneRequestProxy {
public:
    // sin_port stays 0, so bind lets the kernel pick a free loopback port, and getsockname reads
    // it back. The backlog is 1 because only one client is accepted. If any step fails, the
    // constructor throws before the thread exists.
    OneRequestProxy() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof address;
        if (!listener_.valid() || ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr) != 1 ||
            ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            ::listen(listener_.get(), 1) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on a loopback port");
        }
        port_ = ntohs(address.sin_port);
        // The thread starts last, after the socket listens and port_ is known, so address() is
        // right as soon as construction returns.
        thread_ = std::thread([this] { serve(); });
    }
    OneRequestProxy(const OneRequestProxy&) = delete;
    OneRequestProxy& operator=(const OneRequestProxy&) = delete;
    // Joining here means the thread never outlives listener_ or head_, which it reads and writes.
    ~OneRequestProxy() { stop(); }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The request head it received; it takes no connection after this.
    const std::string& head() {
        stop();
        return head_;
    }

private:
    // The joinable check makes stop() safe to call twice: once from head() and again from the
    // destructor.
    void stop() {
        if (thread_.joinable()) {
            ::shutdown(listener_.get(), SHUT_RDWR);  // ends a wait for a client that never came
            thread_.join();
        }
    }

    // Accepts exactly one client and reads until the blank line that ends the request head. It
    // then writes the 407 and returns. If accept fails, for example because stop() shut the
    // listener down, the thread simply ends with head_ empty.
    void serve() {
        const platform::FileDescriptor client(
            ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.valid()) {
            return;
        }
        char buffer[4096];
        // A read of 0 or an error ends the loop early and leaves head_ holding whatever arrived.
        // Bytes after the blank line that came in the same read stay in head_ as well.
        while (head_.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::read(client.get(), buffer, sizeof buffer);
            if (got <= 0) {
                return;
            }
            head_.append(buffer, static_cast<std::size_t>(got));
        }
        // Content-Length: 0 and Connection: close tell the client that the answer is complete and
        // that this connection will not carry another request.
        const std::string answer =
            "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n";
        // The write's result is ignored: if the client has already gone, there is nothing left to
        // do.
        [[maybe_unused]] const ssize_t ignored =
            ::write(client.get(), answer.data(), answer.size());
    }

    platform::FileDescriptor listener_;
    std::uint16_t port_ = 0;
    std::string head_;
    std::thread thread_;
};

// Each test starts with the proxy variables cleared and GSettings on its memory backend. It runs
// in a fresh working directory, where the saved proxy settings land, against an HTTPS server whose
// one route, /data, answers "through the proxy".
class ProxyTransferTest : public testing::Test {
protected:
    ProxyTransferTest() {
        env_.withoutProxies();
        // The desktop's proxy settings are GLib's defaults (none), whatever this machine has.
        env_.set("GSETTINGS_BACKEND", "memory");
    }

    // Switches connection sharing back on, since the credentials test turns it off, so whatever a
    // test leaves, the next one starts with sharing on.
    ~ProxyTransferTest() override { setConnectionSharing(true); }

    std::shared_ptr<RecordingHandler> get(const TestHttpsServer& server, const std::string& path) {
        return get(server.baseUrl(), path);
    }
    // Each call makes a new HttpConnection and runs one request on it. The tests read the returned
    // handler's endings and body straight after this returns.
    std::shared_ptr<RecordingHandler> get(const std::string& baseUrl, const std::string& path) {
        auto handler = std::make_shared<RecordingHandler>();
        HttpConnection connection(baseUrl);
        connection.execute(std::make_shared<HttpRequest>(path, handler));
        return handler;
    }

    // Widens each char to one wchar_t. That is enough for the ASCII proxy URLs these tests save.
    void saveProxy(bool enabled, const std::string& proxy) {
        saveProxySettings(enabled, std::wstring(proxy.begin(), proxy.end()));
    }

    test::EnvOverride env_;
    test::TempDir work_;
    // Declared after work_, so the folder exists before it becomes the working directory, where
    // saveProxy writes its file.
    test::WorkingDirectory inWork_{work_.path()};
    TestHttpsServer server_{{{"/data", Route{.body = "through the proxy"}}}};
};

TEST_F(ProxyTransferTest, TheUsersProxyCarriesTheRequestWhereTheDiscoveredOneCannot) {
    const TinyProxy proxy;
    const std::string tunnel = "127.0.0.1:" + std::to_string(server_.port());
    env_.set("https_proxy", kDeadProxy);

    // Only the environment's dead proxy is in play, so the request fails and TinyProxy never sees
    // a CONNECT for the server.
    const auto before = get(server_, "/data");
    ASSERT_EQ(before->endings.size(), 1u);
    EXPECT_EQ(before->endings[0].rfind("error: ", 0), 0u) << before->endings[0];
    EXPECT_FALSE(proxy.sawConnect(tunnel));

    // What the proxy dialog saves; the next request reads it.
    saveProxy(true, proxy.address());
    // The log is captured from here on, so its checks cover only the request made through the
    // saved proxy.
    const CapturedLog log(DEBUG);
    const auto with = get(server_, "/data");
    EXPECT_EQ(with->endings, std::vector<std::string>{"complete"});
    EXPECT_EQ(with->body, "through the proxy");
    EXPECT_TRUE(proxy.sawConnect(tunnel)) << proxy.log();
    EXPECT_TRUE(
        log.has("Proxy for the request: " + proxy.address() + "  (entered by the user, cloud.ini)"))
        << log.text();
    EXPECT_FALSE(log.has("Detecting Proxy settings")) << "discovery is not asked";

    // Saving the same address with enabled=false must make the request ignore it and fall back to
    // the environment's dead proxy, so the request fails again.
    saveProxy(false, proxy.address());
    const auto switchedOff = get(server_, "/data");
    ASSERT_EQ(switchedOff->endings.size(), 1u);
    EXPECT_EQ(switchedOff->endings[0].rfind("error: ", 0), 0u) << switchedOff->endings[0];
}

// A failed transfer says in plain words what failed, the server or the proxy, with libcurl's
// own message after them for those who can read it.
TEST_F(ProxyTransferTest, EveryFailureIsToldInPlainWords) {
    // Served with a certificate from TestCa::other(), which the TrustTestCa environment does not
    // make trusted. This gives the certificate failure.
    const TestHttpsServer untrusted({{"/data", Route{.body = "x"}}}, test::TestCa::other());
    OneRequestProxy refusing;
    // Each case saves its proxy, enabled, or saves none, disabled, and then fetches /data from its
    // base URL. Port 1 on loopback has nobody listening.
    const struct {
        const char* name;
        std::optional<std::string> proxy;
        std::string baseUrl;
        std::string words;
    } cases[] = {
        {"nothing listens", std::nullopt, "https://127.0.0.1:1",
         "the server refused the connection or could not be reached"},
        {"no proxy listens", kDeadProxy, server_.baseUrl(),
         "the proxy refused the connection or could not be reached"},
        {"the proxy answers 407", "http://" + refusing.address(), server_.baseUrl(),
         "the proxy refused the connection (status 407)"},
        {"another CA signed the server", std::nullopt, untrusted.baseUrl(),
         "the server's certificate is not trusted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case with no proxy saves disabled with an empty address. The fixture cleared the
        // environment's proxies, so that request goes direct.
        saveProxy(c.proxy.has_value(), c.proxy.value_or(""));
        const auto handler = get(c.baseUrl, "/data");
        ASSERT_EQ(handler->endings.size(), 1u);
        // The ending must start with "error: ", then the plain words, then " (". This keeps the
        // plain words first and libcurl's own message after them in parentheses.
        EXPECT_EQ(handler->endings[0].rfind("error: " + c.words + " (", 0), 0u) << handler->endings[0];
    }
}

// Checks plainWords directly. A code with no plain wording, such as a write error or CURLE_OK,
// gives "". A refused CONNECT through a proxy reports the proxy's status.
TEST(TransferFailureWords, ForEachKindOfFailure) {
    const struct {
        TransferFailure failure;
        std::string words;
    } cases[] = {
        {{.code = CURLE_COULDNT_RESOLVE_HOST}, "the server's name could not be resolved"},
        {{.code = CURLE_COULDNT_RESOLVE_PROXY}, "the proxy's name could not be resolved"},
        {{.code = CURLE_OPERATION_TIMEDOUT}, "the connection timed out"},
        {{.code = CURLE_RECV_ERROR, .proxyConnectStatus = 403, .throughProxy = true},
         "the proxy refused the connection (status 403)"},
        {{.code = CURLE_WRITE_ERROR}, ""},
        {{.code = CURLE_OK}, ""},
    };
    for (const auto& c : cases) {
        // On a failure, the curl code is printed as a number, so the failing row can be found.
        EXPECT_EQ(plainWords(c.failure), c.words) << c.failure.code;
    }
    // Empty plain words give libcurl's message alone. An empty message gives the plain words
    // alone, with no parentheses.
    EXPECT_EQ(failureText({.code = CURLE_WRITE_ERROR}, "Failed writing"), "Failed writing");
    EXPECT_EQ(failureText({.code = CURLE_OPERATION_TIMEDOUT}, ""), "the connection timed out");
}

// Wherever the proxy comes from, its credentials reach the proxy and no log line, at any level,
// libcurl's trace included.
TEST_F(ProxyTransferTest, ProxyCredentialsReachTheProxyButNotTheLog) {
    // TinyProxy requires this one user and password, so a request without them, or with a wrong
    // password, is refused.
    const TinyProxy proxy({{kUser, kSecret}});
    const std::string tunnel = "127.0.0.1:" + std::to_string(server_.port());
    // environment is the https_proxy value. saved, when present, is written to cloud.ini as
    // enabled. delivered says whether the body should arrive.
    struct Case {
        const char* name;
        std::string environment;  // https_proxy
        std::optional<std::string> saved;
        bool delivered;
    };
    const std::string withCredentials = kUser + ":" + kSecret + "@" + proxy.address();
    // In the "cloud.ini" case the environment holds the dead proxy, so delivery proves the saved
    // proxy won. "no credentials" reaches the real proxy without a user and is refused.
    const std::vector<Case> cases = {
        {"environment, with scheme", "http://" + withCredentials, std::nullopt, true},
        {"environment, without scheme", withCredentials, std::nullopt, true},
        {"cloud.ini", kDeadProxy, withCredentials, true},
        {"cloud.ini, wrong password", "", kUser + ":" + kSecret + "x@" + proxy.address(), false},
        {"no credentials", "http://" + proxy.address(), std::nullopt, false},
    };
    // Each case on a connection of its own, so that each one authenticates with the proxy.
    setConnectionSharing(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env_.set("https_proxy", c.environment);
        // Removes the previous case's saved proxy so that it cannot carry over into this case.
        std::filesystem::remove(work_ / kProxySettingsFile);
        if (c.saved) {
            saveProxy(true, *c.saved);
        }
        // DEBUG4 is the most detailed level these tests capture at. The credential checks below
        // run against it.
        const CapturedLog log(DEBUG4);

        const auto handler = get(server_, "/data");

        EXPECT_EQ(handler->body, c.delivered ? "through the proxy" : "");
        ASSERT_EQ(handler->endings.size(), 1u);
        EXPECT_EQ(handler->endings[0] == "complete", c.delivered) << handler->endings[0];
        // The password must appear neither as written nor inside a Basic header's Base64 of
        // "user:password".
        EXPECT_FALSE(log.has(kSecret)) << log.text();
        EXPECT_FALSE(log.has(base64(kUser + ":" + kSecret))) << log.text();
        EXPECT_TRUE(log.has("Set proxy for request to: ")) << log.text();
        // The user information shows masked as "***@" before the proxy address exactly in the
        // cases whose URL carried credentials.
        EXPECT_EQ(log.has("***@" + proxy.address()), c.name != std::string("no credentials"))
            << log.text();
        EXPECT_FALSE(log.has(kUser)) << log.text();
        EXPECT_EQ(log.has("Proxy auth using Basic with user '***'"),
                  c.name != std::string("no credentials"))
            << log.text();
    }
    // At least one case must have tunnelled to the server through the authenticating proxy.
    EXPECT_TRUE(proxy.sawConnect(tunnel)) << proxy.log();
}

// libcurl quotes a proxy it cannot parse in its error text, which is logged and handed to the
// handler; the user information never gets that far.
TEST_F(ProxyTransferTest, AProxyLibcurlCannotParseIsQuotedWithoutItsPassword) {
    // One URL leaves its IPv6 bracket unclosed and the other has an unknown scheme. Each carries
    // the user and password, and each must fail without showing the password.
    for (const std::string& proxy : {"http://" + kUser + ":" + kSecret + "@[::1",
                                     "bogus://" + kUser + ":" + kSecret + "@127.0.0.1:1"}) {
        SCOPED_TRACE(proxy);
        env_.set("https_proxy", proxy);
        const CapturedLog log(DEBUG4);

        const auto handler = get(server_, "/data");

        ASSERT_EQ(handler->endings.size(), 1u);
        EXPECT_EQ(handler->endings[0].rfind("error: ", 0), 0u) << handler->endings[0];
        EXPECT_EQ(handler->endings[0].find(kSecret), std::string::npos) << handler->endings[0];
        EXPECT_TRUE(log.has("proxy")) << log.text();
        EXPECT_FALSE(log.has(kSecret)) << log.text();
    }
}

// A password with an unencoded "@" and ":" is split off at the last "@" and sent as written.
TEST_F(ProxyTransferTest, APasswordWithAtSignsIsSentWhole) {
    // OneRequestProxy answers 407 whatever it gets, so the transfer ends in an error. The check is
    // on the head it received.
    OneRequestProxy proxy;
    const std::string password = "p@ss:w@rd";
    env_.set("https_proxy", "http://" + kUser + ":" + password + "@" + proxy.address());
    const CapturedLog log(DEBUG4);

    const auto handler = get(server_, "/data");

    ASSERT_EQ(handler->endings.size(), 1u);
    EXPECT_EQ(handler->endings[0].rfind("error: ", 0), 0u) << handler->endings[0];
    // The first head() joins the proxy's thread. The later calls return the same text.
    EXPECT_NE(proxy.head().find("CONNECT 127.0.0.1:" + std::to_string(server_.port())),
              std::string::npos)
        << proxy.head();
    EXPECT_NE(proxy.head().find("Proxy-Authorization: Basic " + base64(kUser + ":" + password)),
              std::string::npos)
        << proxy.head();
    // "ss:w@rd" is what a split at the first "@" would have left in the host part, where it would
    // be logged unmasked.
    EXPECT_FALSE(log.has("ss:w@rd")) << log.text();
}

}  // namespace
}  // namespace quorin::common::cloud
