/*
 * Runs HttpConnection against a local HTTPS server and checks, through a RecordingHandler, what
 * reached the handler (each header block, the body, progress reports and exactly one ending) and,
 * through the server's request log, what was sent. Each test builds its routes, runs requests and
 * compares both sides. The fixture keeps the environment's proxy settings out before each test and
 * puts the default transfer limits back after it, because several tests shorten those limits so
 * that hanging servers fail within seconds. Transfer limits and connection sharing are set by free
 * functions, so a test that changes them must restore them itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "http/curl_environment.h"
#include "http/http_connection.h"
#include "http/http_request.h"
#include "support/logging.h"
#include "tests/http/recording_handler.h"
#include "tests/http/test_https_server.h"
#include "tests/test_util/base64_text.h"
#include "tests/http/trust_test_ca.h"
#include "tests/test_util/captured_log.h"
#include "tests/test_util/env_override.h"

namespace quorin::common::cloud {
namespace {

using test::CapturedLog;

using test::RecordingHandler;
using test::Route;
using test::Routes;
using test::TestHttpsServer;

// Registered while the program starts, before any test runs; gtest takes ownership of the
// environment, and the pointer is kept only so that the call is made at namespace scope.
const auto* const trustTestCa = testing::AddGlobalTestEnvironment(new test::TrustTestCa);

using test::base64;

class HttpConnectionTest : public testing::Test {
protected:
    void SetUp() override {
        // Proxy variables from the surrounding environment would send requests somewhere other
        // than the local server; the one proxy test sets its own variable through env_.
        env_.withoutProxies();
    }
    // Transfer limits are set through a free function and outlive the test, so timeouts shortened
    // by one test would otherwise apply to every test after it.
    void TearDown() override { setTransferLimits(TransferLimits{}); }

    // Each call makes a fresh handler and a fresh HttpConnection on the server's base URL, lets
    // the caller change the request before it runs, and returns the handler once execute has
    // finished; the connection object is gone when this returns.
    std::shared_ptr<RecordingHandler> get(const TestHttpsServer& server, const std::string& path,
                                          const std::function<void(HttpRequest&)>& adjust = {}) {
        auto handler = std::make_shared<RecordingHandler>();
        auto request = std::make_shared<HttpRequest>(path, handler);
        if (adjust) {
            adjust(*request);
        }
        HttpConnection connection(server.baseUrl());
        connection.execute(request);
        return handler;
    }

    test::EnvOverride env_;
};

// A 100000-byte body: the last download report must reach 100000 of 100000 and carry the request
// path as its text, and a GET produces no upload reports.
TEST_F(HttpConnectionTest, GetDeliversHeadersBodyProgressAndCompletion) {
    TestHttpsServer server({{"/data", Route{.headers = {{"Content-Type", "application/octet-stream"}},
                                            .bodySize = 100000}}});
    const auto handler = get(server, "/data");
    EXPECT_EQ(handler->endings, (std::vector<std::string>{"complete"}));
    ASSERT_EQ(handler->responses.size(), 1u);
    EXPECT_EQ(handler->responses[0]->status, 200);
    EXPECT_EQ(handler->responses[0]->reason, "OK");
    EXPECT_EQ(handler->responses[0]->getContentType(), "application/octet-stream");
    EXPECT_EQ(handler->body, test::generatedBytes(0, 100000));
    const auto downloads = handler->reportsOfKind(Progress);
    ASSERT_FALSE(downloads.empty());
    EXPECT_EQ(downloads.back().now, 100000);
    EXPECT_EQ(downloads.back().total, 100000);
    EXPECT_EQ(downloads.back().text, "/data");
    EXPECT_TRUE(handler->reportsOfKind(UploadProgress).empty());
}

// The first request sets no parameters and the second sets them to null; both must leave the
// target without a "?". In the third, refid is added before machineid yet comes second in the
// expected query, and the space in "AB CD" is sent as %20.
TEST_F(HttpConnectionTest, ParametersGoIntoTheQueryOnlyWhenThereAreSome) {
    TestHttpsServer server({{"/dl/files", Route{.body = "{}"}}});
    get(server, "/dl/files");
    get(server, "/dl/files", [](HttpRequest& request) { request.setParameters(nullptr); });
    get(server, "/dl/files", [](HttpRequest& request) {
        auto parameters = std::make_shared<ParameterMap>();
        parameters->add("refid", "AB CD");
        parameters->add("machineid", "0A1B");
        request.setParameters(parameters);
    });
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/dl/files");
    EXPECT_EQ(requests[1].target, "/dl/files");
    EXPECT_EQ(requests[2].target, "/dl/files?machineid=0A1B&refid=AB%20CD");
}

TEST_F(HttpConnectionTest, EveryHeaderBlockReachesTheHandlerInOrder) {
    // /old redirects to /new, which sends a 103 before its 200, so the handler must see three
    // separate header blocks in arrival order, while the body comes only from the final reply.
    TestHttpsServer server({{"/old", Route{.redirect = "/new"}},
                            {"/new", Route{.body = "here", .interim = {{103, "Early Hints"}}}},
                            {"/missing-page", Route{}}});
    const auto redirected = get(server, "/old");
    ASSERT_EQ(redirected->responses.size(), 3u);
    EXPECT_EQ(redirected->responses[0]->status, 302);
    EXPECT_EQ(redirected->responses[1]->status, 103);
    EXPECT_EQ(redirected->responses[2]->status, 200);
    EXPECT_EQ(redirected->body, "here");
    EXPECT_EQ(redirected->endings, (std::vector<std::string>{"complete"}));

    // A 404 is a reply like any other for the transport.
    const auto missing = get(server, "/elsewhere");
    ASSERT_EQ(missing->responses.size(), 1u);
    EXPECT_EQ(missing->responses[0]->status, 404);
    EXPECT_EQ(missing->responses[0]->getContentType().rfind("text/html", 0), 0u);
    EXPECT_EQ(missing->endings, (std::vector<std::string>{"complete"}));
}

// libcurl itself refuses a status line without three digits (the transfer fails); a code word
// with more after its digits passes libcurl and reaches our own status-line reading.
TEST_F(HttpConnectionTest, StatusLineWithoutANumberIsThrownAfterCleanUp) {
    TestHttpsServer server({{"/bad", Route{.raw = "HTTP/1.1 200x OK\r\nContent-Length: 0\r\n\r\n"}},
                            {"/worse", Route{.raw = "HTTP/1.1 OK Fine\r\nContent-Length: 0\r\n\r\n"}},
                            {"/good", Route{.body = "fine"}}});
    auto handler = std::make_shared<RecordingHandler>();
    HttpConnection connection(server.baseUrl());
    // "200x" passes libcurl but not our status-line reading, which throws bad_lexical_cast; the
    // exception leaves execute instead of ending the transfer, so the handler records no ending.
    try {
        connection.execute(std::make_shared<HttpRequest>("/bad", handler));
        ADD_FAILURE() << "no error";
    } catch (const boost::bad_lexical_cast& error) {
        EXPECT_STREQ(error.what(), "bad cast");
    }
    EXPECT_TRUE(handler->endings.empty());
    auto refused = std::make_shared<RecordingHandler>();
    // "OK Fine" has no digits at all, so libcurl fails the transfer itself and the handler
    // receives an ordinary error ending.
    connection.execute(std::make_shared<HttpRequest>("/worse", refused));
    ASSERT_EQ(refused->endings.size(), 1u);
    EXPECT_EQ(refused->endings[0].rfind("error: ", 0), 0u);
    // The same connection is usable afterwards: the handle was reset.
    auto next = std::make_shared<RecordingHandler>();
    connection.execute(std::make_shared<HttpRequest>("/good", next));
    EXPECT_EQ(next->body, "fine");
    EXPECT_EQ(next->endings, (std::vector<std::string>{"complete"}));
}

// Resuming at 20000 of a 50000-byte file: the server answers 206 with bytes 20000 to 49999, so the
// body holds 30000 bytes, progress totals count those 30000 and not 50000, and the request carries
// "bytes=20000-".
TEST_F(HttpConnectionTest, ResumeCountsOnlyTheRemainingBytes) {
    TestHttpsServer server({{"/file", Route{.bodySize = 50000}}});
    const auto handler = get(server, "/file", [](HttpRequest& request) {
        request.resume = true;
        request.resumeFrom = 20000;
    });
    EXPECT_EQ(handler->endings, (std::vector<std::string>{"complete"}));
    EXPECT_EQ(handler->responses.back()->status, 206);
    EXPECT_EQ(handler->body, test::generatedBytes(20000, 30000));
    EXPECT_EQ(handler->reportsOfKind(Progress).back().total, 30000);
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=20000-");
}

// One transport failure to provoke: a label for assertion messages, the server's behaviour, and
// whether the request resumes.
struct FailureCase {
    const char* name;
    Route route;
    bool resume;
};

TEST_F(HttpConnectionTest, TransportFailuresEndInProgressFiveThenOnError) {
    // With these limits a transfer slower than 1 byte per second for 2 seconds is abandoned, so
    // the two hanging routes fail in about two seconds rather than waiting indefinitely.
    setTransferLimits({.connectTimeoutSeconds = 5, .lowSpeedBytesPerSecond = 1, .lowSpeedSeconds = 2});
    const FailureCase cases[] = {
        {"server ignores the range", Route{.bodySize = 5000, .ranges = false}, true},
        {"body cut midway", Route{.bodySize = 100000, .cutAfter = 30000}, false},
        {"server hangs before answering", Route{.hang = true}, false},
        {"server stalls midway", Route{.bodySize = 100000, .hangAfter = 1000}, false},
    };
    // In every case the handler must get exactly one ending, of the form "error: " followed by a
    // non-empty message, and "progress 5" must be the last event recorded; the first case asks to
    // resume from byte 100 of a server that ignores ranges.
    for (const auto& c : cases) {
        TestHttpsServer server({{"/f", c.route}});
        const auto handler = get(server, "/f", [&](HttpRequest& request) {
            request.resume = c.resume;
            request.resumeFrom = c.resume ? 100 : 0;
        });
        ASSERT_EQ(handler->endings.size(), 1u) << c.name;
        EXPECT_EQ(handler->endings[0].rfind("error: ", 0), 0u) << c.name << ": " << handler->endings[0];
        EXPECT_GT(handler->endings[0].size(), std::string("error: ").size()) << c.name;
        EXPECT_EQ(handler->events.back(), "progress 5") << c.name;
    }
}

// libcurl reads a body only up to its Content-Length: what a lying server sends beyond it never
// reaches this transfer's handler. (libcurl leaves those bytes on the connection, where they pass
// for the start of the next reply; that reply is then held to its own limits and digest.)
TEST_F(HttpConnectionTest, BytesBeyondTheContentLengthAreNotDelivered) {
    // The server declares 5 bytes and sends 100005; the body and the last progress report must
    // both stop at 5.
    const std::string extra(100000, 'x');
    TestHttpsServer server(
        {{"/lying", Route{.headers = {{"Content-Length", "5"}}, .body = "hello" + extra}}});
    const auto lying = get(server, "/lying");
    EXPECT_EQ(lying->body, "hello");
    EXPECT_EQ(lying->endings, (std::vector<std::string>{"complete"}));
    const auto downloads = lying->reportsOfKind(Progress);
    ASSERT_FALSE(downloads.empty());
    EXPECT_EQ(downloads.back().now, 5);
}

TEST_F(HttpConnectionTest, OnlyHttpsAndHttpAreSpoken) {
    TestHttpsServer server({{"/ok", Route{.body = "fine"}}});
    test::SilentListener listener;
    const std::string elsewhere = "127.0.0.1:" + std::to_string(listener.port());
    // Nine URLs with other schemes, matched in either case; most point at a listener that counts
    // connections, so a count still at zero afterwards shows that each one was refused before any
    // connection was opened.
    const std::string refused[] = {
        "file:///etc/hostname",          "FILE:///etc/hostname",
        "gopher://" + elsewhere + "/1x", "dict://" + elsewhere + "/d:x",
        "ftp://" + elsewhere + "/f",     "telnet://" + elsewhere,
        "smtp://" + elsewhere,           "ldap://" + elsewhere + "/x",
        "tftp://" + elsewhere + "/x",
    };
    for (const std::string& url : refused) {
        auto handler = std::make_shared<RecordingHandler>();
        // With an empty base URL the request's path is the whole URL, scheme included.
        HttpConnection connection("");
        connection.execute(std::make_shared<HttpRequest>(url, handler));
        ASSERT_EQ(handler->endings.size(), 1u) << url;
        EXPECT_EQ(handler->endings[0].rfind("error: ", 0), 0u)
            << url << ": " << handler->endings[0];
        EXPECT_EQ(handler->body, "") << url;
    }
    EXPECT_EQ(listener.connections(), 0u);

    auto upperCase = std::make_shared<RecordingHandler>();
    HttpConnection connection("");
    // An upper-case HTTPS scheme is accepted and reaches the test server.
    connection.execute(std::make_shared<HttpRequest>(
        "HTTPS://127.0.0.1:" + std::to_string(server.port()) + "/ok", upperCase));
    EXPECT_EQ(upperCase->body, "fine");

    // Plain HTTP is still spoken when asked for: it reaches the listener, which never answers.
    setTransferLimits({.connectTimeoutSeconds = 5, .lowSpeedBytesPerSecond = 1, .lowSpeedSeconds = 1});
    auto plain = std::make_shared<RecordingHandler>();
    connection.execute(std::make_shared<HttpRequest>("HTTP://" + elsewhere + "/plain", plain));
    ASSERT_EQ(plain->endings.size(), 1u);
    EXPECT_EQ(plain->endings[0].rfind("error: ", 0), 0u) << plain->endings[0];
    EXPECT_EQ(listener.connections(), 1u);
}

TEST_F(HttpConnectionTest, RedirectsStayOnHttpsAndStopAfterTenHops) {
    test::SilentListener listener;
    const std::string elsewhere = "127.0.0.1:" + std::to_string(listener.port());
    Routes routes{{"/arrived", Route{.body = "arrived"}},
                  {"/to-http", Route{.redirect = "http://" + elsewhere + "/plain"}},
                  {"/to-http-upper", Route{.redirect = "HTTP://" + elsewhere + "/plain"}},
                  {"/to-file", Route{.redirect = "file:///etc/hostname"}},
                  {"/to-gopher", Route{.redirect = "gopher://" + elsewhere + "/1x"}}};
    // /hopN redirects N more times before /arrived.
    for (int hops = 1; hops <= 11; ++hops) {
        // /hop1 redirects once, straight to /arrived, so /hop10 takes ten redirects and /hop11
        // eleven; only the first ten-hop chain may arrive.
        routes["/hop" + std::to_string(hops)] =
            Route{.redirect = hops == 1 ? "/arrived" : "/hop" + std::to_string(hops - 1)};
    }
    TestHttpsServer server(routes);
    struct Case {
        const char* path;
        bool arrives;
    };
    const Case cases[] = {
        {"/hop1", true},           {"/hop10", true},    {"/hop11", false},     {"/to-http", false},
        {"/to-http-upper", false}, {"/to-file", false}, {"/to-gopher", false},
    };
    for (const auto& c : cases) {
        // The request log keeps growing across cases, so only requests made after this index count
        // when looking for /arrived.
        const std::size_t before = server.requests().size();
        const auto handler = get(server, c.path);
        ASSERT_EQ(handler->endings.size(), 1u) << c.path;
        if (c.arrives) {
            EXPECT_EQ(handler->endings[0], "complete") << c.path;
            EXPECT_EQ(handler->body, "arrived") << c.path;
        } else {
            EXPECT_EQ(handler->endings[0].rfind("error: ", 0), 0u)
                << c.path << ": " << handler->endings[0];
            EXPECT_EQ(handler->body, "") << c.path;
        }
        const auto requests = server.requests();
        const bool reached =
            std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                        [](const auto& r) { return r.target == "/arrived"; });
        EXPECT_EQ(reached, c.arrives) << c.path;
    }
    // Every redirect to http (in either case), file or gopher failed without connecting to the
    // listener.
    EXPECT_EQ(listener.connections(), 0u) << "no redirect left HTTPS";
}

TEST_F(HttpConnectionTest, CertificateFromAnUntrustedAuthorityIsRefused) {
    // The server presents a certificate from test::TestCa::other(), so the transfer must end in an
    // error before any body bytes are delivered.
    TestHttpsServer server({{"/", Route{.body = "secret"}}}, test::TestCa::other());
    const auto handler = get(server, "/");
    ASSERT_EQ(handler->endings.size(), 1u);
    EXPECT_EQ(handler->endings[0].rfind("error: ", 0), 0u) << handler->endings[0];
    EXPECT_EQ(handler->body, "");
}

TEST_F(HttpConnectionTest, StopRequestsEndTheTransfer) {
    TestHttpsServer server({{"/big", Route{.bodySize = 4'000'000}}});

    auto stopped = std::make_shared<RecordingHandler>();
    // Returning false from a progress callback once 100000 bytes have arrived ends the transfer
    // with an "aborted: " ending and "progress 7" as the last event, well short of the
    // 4,000,000-byte body.
    stopped->progressAnswer = [](const RecordingHandler::ProgressReport& report) {
        return report.now < 100000;
    };
    HttpConnection connection(server.baseUrl());
    connection.execute(std::make_shared<HttpRequest>("/big", stopped));
    ASSERT_EQ(stopped->endings.size(), 1u);
    EXPECT_EQ(stopped->endings[0].rfind("aborted: ", 0), 0u);
    EXPECT_EQ(stopped->events.back(), "progress 7");
    EXPECT_LT(stopped->body.size(), 4'000'000u);

    auto refused = std::make_shared<RecordingHandler>();
    // Refusing data after 50000 bytes is handled differently from a progress stop: the ending is
    // "error: " and the last event is "progress 5".
    refused->dataAnswer = [](std::size_t soFar) { return soFar < 50000; };
    connection.execute(std::make_shared<HttpRequest>("/big", refused));
    ASSERT_EQ(refused->endings.size(), 1u);
    EXPECT_EQ(refused->endings[0].rfind("error: ", 0), 0u);
    EXPECT_EQ(refused->events.back(), "progress 5");
}

TEST_F(HttpConnectionTest, UnknownLengthReportsTotalEqualToNow) {
    // A chunked reply has no length, so every download report must give a total equal to the bytes
    // received so far.
    TestHttpsServer server({{"/stream", Route{.bodySize = 300000, .chunked = true}}});
    const auto handler = get(server, "/stream");
    EXPECT_EQ(handler->body.size(), 300000u);
    for (const auto& report : handler->reportsOfKind(Progress)) {
        EXPECT_EQ(report.total, report.now);
    }
}

TEST_F(HttpConnectionTest, CredentialsAreSentOnlyWhenAskedForAndNeverLogged) {
    const std::string user = "admin";
    // A long value that cannot appear in the log by accident, so searching the captured log for
    // it, or for its base64 form, is meaningful.
    const std::string password = "A1w9U7h2G3p0R9y7B0o5F5g6A6q7K0q2L6i0H1b7";
    TestHttpsServer server({{"/dl/files", Route{.body = "{}", .requireBasic = std::pair(user, password)}}});
    // DEBUG4 turns on the HTTP trace, so the log shows the outgoing request headers, including the
    // Authorization header's name.
    CapturedLog log(DEBUG4);

    const auto withCredential = get(server, "/dl/files", [&](HttpRequest& request) {
        request.setCredential(boost::make_shared<HttpCredential>(user, password));
    });
    EXPECT_EQ(withCredential->responses.back()->status, 200);
    // With authenticate off, the credential is set but no Authorization header is sent, and the
    // server answers 401, just as it does for a request with no credential.
    const auto notAuthenticating = get(server, "/dl/files", [&](HttpRequest& request) {
        request.authenticate = false;
        request.setCredential(boost::make_shared<HttpCredential>(user, password));
    });
    EXPECT_EQ(notAuthenticating->responses.back()->status, 401);
    const auto noCredential = get(server, "/dl/files");
    EXPECT_EQ(noCredential->responses.back()->status, 401);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Authorization"), "Basic " + base64(user + ":" + password));
    EXPECT_FALSE(requests[1].header("Authorization").has_value());
    EXPECT_FALSE(requests[2].header("Authorization").has_value());

    const std::string text = log.text();
    EXPECT_NE(text.find("Using credential: admin\n"), std::string::npos);
    EXPECT_NE(text.find("Using the default credential\n"), std::string::npos);
    EXPECT_NE(text.find("HTTP: 2 > GET /dl/files"), std::string::npos) << "the trace is on";
    EXPECT_NE(text.find("Authorization:"), std::string::npos);
    // The trace names the Authorization header but must contain neither the password nor the
    // encoded user:password pair.
    EXPECT_EQ(text.find(password), std::string::npos);
    EXPECT_EQ(text.find(base64(user + ":" + password)), std::string::npos);
}

TEST_F(HttpConnectionTest, PostSendsItsBodyWithLengthOrChunked) {
    TestHttpsServer server({{"/post", Route{.body = "ok"}}});
    get(server, "/post", [](HttpRequest& request) {
        request.method = HttpRequest::Post;
        auto parameters = std::make_shared<ParameterMap>();
        parameters->add("a", "1 2");
        request.setParameters(parameters);
    });
    get(server, "/post", [](HttpRequest& request) {
        request.method = HttpRequest::Post;
        // Prefix, body and suffix are sent one after another as "<<middle>>"; a content length of
        // -1 makes the request chunked with no Content-Length header.
        request.bodyMode = HttpRequest::ThreePart;
        request.bodyPrefix = std::make_shared<std::stringstream>("<<");
        *request.body << "middle";
        request.bodySuffix = std::make_shared<std::stringstream>(">>");
        request.contentLength = -1;
        request.contentType = "text/plain";
    });
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "a=1%202");
    EXPECT_EQ(requests[0].header("Content-Length"), "7");
    EXPECT_EQ(requests[1].body, "<<middle>>");
    EXPECT_EQ(requests[1].header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(requests[1].header("Content-Length").has_value());
    EXPECT_EQ(requests[1].header("Content-Type"), "text/plain");
}

// Each get() uses a new HttpConnection; with sharing on, the two requests still travel over the
// same server connection, and with sharing off they do not.
TEST_F(HttpConnectionTest, FreshConnectionsReuseTheServerConnectionThroughTheShareHandle) {
    TestHttpsServer server({{"/small", Route{.body = "x"}}});
    get(server, "/small");
    get(server, "/small");
    setConnectionSharing(false);
    get(server, "/small");
    get(server, "/small");
    // Turned back on before any assertion can end the test early, so that later tests run with
    // sharing enabled.
    setConnectionSharing(true);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].connection, requests[1].connection);
    EXPECT_NE(requests[2].connection, requests[3].connection);
}

TEST_F(HttpConnectionTest, FixedProxyFromTheEnvironmentTunnelsTheRequest) {
    test::TinyProxy proxy;
    TestHttpsServer server({{"/via-proxy", Route{.body = "tunnelled"}}});
    // https_proxy points at the local proxy, and the proxy must have seen a CONNECT to the
    // server's address; the log at INFO level must record that a proxy was set for the request.
    env_.set("https_proxy", "http://" + proxy.address());
    CapturedLog log(INFO);
    const auto handler = get(server, "/via-proxy");
    EXPECT_EQ(handler->body, "tunnelled");
    EXPECT_TRUE(proxy.sawConnect("127.0.0.1:" + std::to_string(server.port()))) << proxy.log();
    EXPECT_NE(log.text().find("Set proxy for request to: "), std::string::npos);
}

}  // namespace
}  // namespace quorin::common::cloud
