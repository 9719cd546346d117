// Proves the HTTPS test fixtures with libcurl itself, so that a transport test failing against
// them points at the transport.

#include "tests/http/test_https_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorin::test {
namespace {

// Exercises the HTTPS test fixtures through libcurl: each test builds a TestHttpsServer from
// Routes, fetches with a Client that trusts only one CA file, and checks each Response against
// what the route scripted and what server.requests() recorded. Client reuses one easy handle, so
// consecutive transfers can share a connection, and tests read that sharing from
// RecordedRequest::connection. AbortWhen hooks curl's progress callback to end transfers against
// routes that stall on purpose, since such transfers would otherwise never finish. The last test
// sends the same client through two TinyProxy instances, only one of which demands credentials.
struct Response {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string headers;  // every header block, status lines included
    std::string body;
};

// Serves as both the write and the header callback: it appends size*count bytes to the std::string
// given as user data and returns that full count, because any other return value makes curl fail
// the transfer. Header lines arrive one call each, so every header block of a transfer accumulates
// in order.
std::size_t appendTo(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Deleters that let unique_ptr release the easy handle and the header list with the matching
// libcurl calls.
struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One easy handle for several transfers, so that they can share a connection.
class Client {
public:
    // The easy handle lives as long as the Client, and its connection cache with it; caFile is
    // applied to every transfer.
    explicit Client(std::filesystem::path caFile)
        : curl_(curl_easy_init()), caFile_(std::move(caFile)) {}

    // Resets the handle, installs the strict trust settings and the capture callbacks, then runs
    // setUp last, so a test can override any default (for example CURLOPT_PROXY) or add options
    // such as a range. Returns curl's result code, the final status (0 when no status line was
    // parsed), all header bytes and all body bytes.
    Response get(const std::string& url, const std::function<void(CURL*)>& setUp = {},
                 const std::vector<std::string>& requestHeaders = {}) {
        CURL* curl = curl_.get();
        curl_easy_reset(curl);  // keeps the connection cache
        Response response;
        // The list has to stay alive until curl_easy_perform returns, so it is held in this local
        // rather than freed right after setopt.
        std::unique_ptr<curl_slist, SlistCleanup> headerList;
        for (const std::string& header : requestHeaders) {
            // release hands the current head to curl_slist_append and reset takes the returned
            // head; with no requestHeaders the list stays null and no custom headers are set.
            headerList.reset(curl_slist_append(headerList.release(), header.c_str()));
        }
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get());
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);  // trust the test CA and nothing else
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl, CURLOPT_PROXY, "");  // no proxy from the environment
        // Keeps libcurl from using signals, for example for timeouts during name resolution.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendTo);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
        if (setUp) {
            setUp(curl);
        }
        response.code = curl_easy_perform(curl);
        // Read even after a failed transfer: a cut body still reports the 200 that arrived, while
        // a response whose status line could not be parsed leaves 0.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
        return response;
    }

private:
    std::unique_ptr<CURL, CurlCleanup> curl_;
    std::filesystem::path caFile_;
};

// Aborts the transfer once `done` has held for a moment. Proving that a server keeps a
// connection open means seeing nothing happen for a while: the grace gives curl the time to
// notice a close, which would end the transfer with another error. A correct server passes
// however slow the machine is.
class AbortWhen {
public:
    explicit AbortWhen(std::function<bool(curl_off_t)> done) : done_(std::move(done)) {}

    // Progress callbacks are off by default, so NOPROGRESS 0 turns them on; `this` is the callback
    // data, so the AbortWhen must outlive the transfer it is installed on.
    void install(CURL* curl) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    }

private:
    // Called repeatedly by curl during the transfer. The first time done_ holds for the bytes
    // downloaded so far, that moment is stored and done_ is not asked again; from then on a
    // nonzero return after kGrace makes curl end with CURLE_ABORTED_BY_CALLBACK. Example: done_
    // first holds at t=0, so a call at 150 ms returns 0 and one at 210 ms returns 1.
    static int progress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
        auto* abort = static_cast<AbortWhen*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (!abort->since_ && abort->done_(downloaded)) {
            abort->since_ = now;
        }
        return abort->since_ && now - *abort->since_ >= kGrace ? 1 : 0;
    }

    static constexpr auto kGrace = std::chrono::milliseconds(200);
    std::function<bool(curl_off_t)> done_;
    std::optional<std::chrono::steady_clock::time_point> since_;
};

// All 256 byte values in ascending order, NUL and high bytes included, so any text handling or
// early stop at NUL on either side shows up as a mismatch.
std::string allBytes() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes += static_cast<char>(i);
    }
    return bytes;
}

TEST(TestHttpsServer, ServesExactBytesOverVerifiedKeptAliveConnectionsAndRecordsRequests) {
    // Quote, backslash, tab, a high byte and a control byte, all of which must survive the
    // routesToJson escaping and the server's reading of it unchanged.
    const std::string oddValue = "a\"b\\c\t\xE9\x01z";
    TestHttpsServer server({{"/bytes", {.headers = {{"X-Odd", oddValue}}, .body = allBytes()}}});
    Client client(server.caFile());

    // The query with percent escapes and a bare key must be recorded exactly as sent, and the
    // request header carries UTF-8, a quote, a backslash and DEL.
    const Response first =
        client.get(server.url("/bytes?q=%22x%22&r"), {}, {"X-Sent: \xC3\xA9\"\\\x7F end"});
    ASSERT_EQ(first.code, CURLE_OK) << curl_easy_strerror(first.code);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, allBytes());
    EXPECT_NE(first.headers.find("\r\nX-Odd: " + oddValue + "\r\n"), std::string::npos)
        << first.headers;
    // Second request to the same host and port, which is expected to reuse the first connection.
    EXPECT_EQ(client.get(server.url("/bytes")).code, CURLE_OK);
    // The certificate names localhost as well as 127.0.0.1.
    const std::string byName = "https://localhost:" + std::to_string(server.port()) + "/bytes";
    // Connection: close makes the server close after answering, so the next request by name must
    // open a new connection.
    EXPECT_EQ(client.get(byName, {}, {"Connection: close"}).code, CURLE_OK);
    EXPECT_EQ(client.get(byName).code, CURLE_OK);
    const std::string upload = allBytes();
    const Response posted = client.get(server.url("/bytes"), [&upload](CURL* curl) {
        // Setting POSTFIELDS turns the transfer into a POST; the explicit size is needed because
        // the upload contains NUL, where a string length would stop.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, upload.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(upload.size()));
    });
    EXPECT_EQ(posted.code, CURLE_OK);

    const std::vector<RecordedRequest> requests = server.requests();
    // Five transfers above: two by IP, two by name, and the POST.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/bytes?q=%22x%22&r");
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
    EXPECT_EQ(requests[0].header("x-sent"), "\xC3\xA9\"\\\x7F end");
    EXPECT_EQ(requests[0].header("HOST"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(requests[2].header("Host"), "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(requests[1].connection, requests[0].connection) << "kept alive";
    EXPECT_NE(requests[2].connection, requests[1].connection) << "another host name";
    EXPECT_NE(requests[3].connection, requests[2].connection) << "closed on request";
    EXPECT_EQ(requests[4].method, "POST");
    EXPECT_EQ(requests[4].body, upload);
}

TEST(TestHttpsServer, GeneratedBodyHonoursRangesUnlessTheRouteIgnoresThem) {
    // Odd size so that the last send chunk is partial; last byte index is 3'000'000.
    constexpr std::uint64_t kSize = 3'000'001;  // several send chunks, not a whole one
    TestHttpsServer server(
        {{"/blob", {.bodySize = kSize}}, {"/whole", {.bodySize = 1000, .ranges = false}}});
    Client client(server.caFile());
    const auto range = [](const char* bytes) {
        return [bytes](CURL* curl) { curl_easy_setopt(curl, CURLOPT_RANGE, bytes); };
    };

    const Response full = client.get(server.url("/blob"));
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body, generatedBytes(0, kSize));

    // From offset 1234567 to the end: 3'000'001 - 1'234'567 = 1'765'434 bytes, covering indices
    // 1234567 to 3000000.
    const Response tail = client.get(server.url("/blob"), range("1234567-"));
    EXPECT_EQ(tail.code, CURLE_OK);
    EXPECT_EQ(tail.status, 206);
    EXPECT_NE(tail.headers.find("Content-Range: bytes 1234567-3000000/3000001\r\n"),
              std::string::npos)
        << tail.headers;
    EXPECT_EQ(tail.body, generatedBytes(1234567, kSize - 1234567));

    const Response beyond = client.get(server.url("/blob"), range("3000001-"));
    EXPECT_EQ(beyond.status, 416);
    EXPECT_NE(beyond.headers.find("Content-Range: bytes */3000001\r\n"), std::string::npos);

    const Response ignored = client.get(server.url("/whole"), range("10-"));
    EXPECT_EQ(ignored.status, 200);
    EXPECT_EQ(ignored.body, generatedBytes(0, 1000));
    // Index 3 is the fourth transfer, proving the Range header was sent even though /whole
    // answered 200 with the whole body.
    EXPECT_EQ(server.requests().at(3).header("Range"), "bytes=10-");
}

TEST(TestHttpsServer, PacedBodyTakesItsTimeWholeResumedOrCut) {
    constexpr std::uint64_t kSize = 300'000;
    constexpr std::uint64_t kRate = 1'000'000;
    TestHttpsServer server(
        {{"/paced", {.bodySize = kSize, .bytesPerSecond = kRate}},
         {"/pacedcut", {.bodySize = kSize, .cutAfter = 100'000, .bytesPerSecond = kRate}}});
    Client client(server.caFile());
    struct Case {
        const char* path;
        const char* range;  // nullptr: the whole body
        std::uint64_t offset;
        std::uint64_t length;
        bool complete;
    };
    // At 1'000'000 bytes a second the lower bounds are 300 ms for the whole body, 200 ms for the
    // 200'000-byte tail, and 100 ms for the cut route, which fails because it delivers 100'000 of
    // the 300'000 announced bytes.
    for (const Case& c : {Case{"/paced", nullptr, 0, kSize, true},
                          Case{"/paced", "100000-", 100'000, kSize - 100'000, true},
                          Case{"/pacedcut", nullptr, 0, 100'000, false}}) {
        SCOPED_TRACE(std::string(c.path) + " " + (c.range ? c.range : "whole"));
        const auto started = std::chrono::steady_clock::now();
        const Response response = client.get(server.url(c.path), [&c](CURL* curl) {
            // A null range clears CURLOPT_RANGE, so the first and third cases ask for the whole
            // body.
            curl_easy_setopt(curl, CURLOPT_RANGE, c.range);
        });
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(response.code == CURLE_OK, c.complete) << curl_easy_strerror(response.code);
        EXPECT_EQ(response.body, generatedBytes(c.offset, c.length));
        // The last byte is not due before length / rate after the body began: a lower bound that
        // holds on any machine. The upper one only catches a pacer far too slow.
        EXPECT_GE(took, std::chrono::microseconds(c.length * 1'000'000 / kRate));
        EXPECT_LT(took, std::chrono::seconds(20));
    }
}

TEST(TestHttpsServer, CutBodyFailsTheTransferAndLaterRequestsGetTheFollowingRoutes) {
    // The first request gets the cut route, the second the chunked "second", and the third and
    // every later one "third".
    TestHttpsServer server({{"/flaky",
                             {.bodySize = 2000,
                              .cutAfter = 500,
                              .then = {{.body = "second", .chunked = true}, {.body = "third"}}}}});
    Client client(server.caFile());

    const Response cut = client.get(server.url("/flaky"));
    EXPECT_NE(cut.code, CURLE_OK);
    // The status stays 200 even though the transfer failed, because the headers arrived before the
    // cut.
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.body, generatedBytes(0, 500));
    EXPECT_NE(cut.headers.find("Content-Length: 2000\r\n"), std::string::npos) << cut.headers;

    const Response second = client.get(server.url("/flaky"));
    EXPECT_EQ(second.code, CURLE_OK) << curl_easy_strerror(second.code);
    EXPECT_EQ(second.body, "second");
    EXPECT_NE(second.headers.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(client.get(server.url("/flaky")).body, "third");
    EXPECT_EQ(client.get(server.url("/flaky")).body, "third");
}

TEST(TestHttpsServer, UnknownPathGetsAn404HtmlPage) {
    TestHttpsServer server({});
    const Response response = Client(server.caFile()).get(server.url("/missing?x=1"));
    EXPECT_EQ(response.code, CURLE_OK);
    EXPECT_EQ(response.status, 404);
    EXPECT_NE(response.headers.find("Content-Type: text/html\r\n"), std::string::npos);
    EXPECT_NE(response.body.find("<html>"), std::string::npos);
}

TEST(TestHttpsServer, InterimResponseComesAsAHeaderBlockBeforeTheFinalOne) {
    TestHttpsServer server({{"/hints", {.body = "final", .interim = {{103, "Early Hints"}}}}});
    const Response response = Client(server.caFile()).get(server.url("/hints"));
    EXPECT_EQ(response.code, CURLE_OK);
    EXPECT_EQ(response.status, 200);
    // rfind with position 0 checks that the headers start with this text: the 103 block, its empty
    // line, then the final status line.
    EXPECT_EQ(response.headers.rfind("HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u)
        << response.headers;
    EXPECT_EQ(response.body, "final");
}

TEST(TestHttpsServer, RawResponseIsSentAsItIs) {
    // "/nonumber" lacks a status code, so curl rejects the response; "/plain" has no
    // Content-Length, so its body runs until the server closes.
    TestHttpsServer server({{"/nonumber", {.raw = "HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\nok"}},
                            {"/plain", {.raw = "HTTP/1.1 299 Odd\r\nX-A: 1\r\n\r\nuntil close"}}});
    Client client(server.caFile());
    const Response broken = client.get(server.url("/nonumber"));
    EXPECT_NE(broken.code, CURLE_OK);
    EXPECT_EQ(broken.status, 0);

    const Response plain = client.get(server.url("/plain"));
    EXPECT_EQ(plain.code, CURLE_OK) << curl_easy_strerror(plain.code);
    EXPECT_EQ(plain.status, 299);
    EXPECT_EQ(plain.headers, "HTTP/1.1 299 Odd\r\nX-A: 1\r\n\r\n");
    EXPECT_EQ(plain.body, "until close");
}

TEST(TestHttpsServer, RedirectLeadsToItsTarget) {
    TestHttpsServer server({{"/old", {.redirect = "/new"}}, {"/new", {.body = "moved here"}}});
    const Response response = Client(server.caFile()).get(server.url("/old"), [](CURL* curl) {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    });
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "moved here");
    // With FOLLOWLOCATION the header callback sees every response, so the 302 block comes first
    // while status reflects the final 200.
    EXPECT_EQ(response.headers.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << response.headers;
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/new");
}

TEST(TestHttpsServer, RequireBasicAnswers401UntilTheCredentialsMatch) {
    TestHttpsServer server(
        {{"/private", {.body = "secret", .requireBasic = {{"alice", "pa:ss"}}}}});
    Client client(server.caFile());
    const auto as = [](const char* userAndPassword) {
        return [userAndPassword](CURL* curl) {
            curl_easy_setopt(curl, CURLOPT_USERPWD, userAndPassword);
        };
    };

    for (const Response& refused :
         {client.get(server.url("/private")), client.get(server.url("/private"), as("alice:pa"))}) {
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.body.rfind(R"({"token":"UNAUTHORIZED","message":")", 0), 0u)
            << refused.body;
        EXPECT_NE(refused.headers.find("Content-Type: application/json\r\n"), std::string::npos);
    }
    const Response allowed = client.get(server.url("/private"), as("alice:pa:ss"));
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.body, "secret");
}

TEST(TestHttpsServer, HangingRoutesKeepTheConnectionOpenWithoutAnswering) {
    TestHttpsServer server(
        {{"/silent", {.hang = true}}, {"/stalls", {.bodySize = 1000, .hangAfter = 100}}});
    Client client(server.caFile());

    // Done once the server has recorded the /silent request; no headers may arrive before the
    // grace ends the transfer.
    AbortWhen requestArrived([&server](curl_off_t) { return server.requests().size() == 1; });
    const Response silent = client.get(
        server.url("/silent"), [&requestArrived](CURL* curl) { requestArrived.install(curl); });
    EXPECT_EQ(silent.code, CURLE_ABORTED_BY_CALLBACK) << curl_easy_strerror(silent.code);
    EXPECT_EQ(silent.headers, "");

    // The /stalls route sends its headers and 100 body bytes, then stalls, so the abort must find
    // exactly those bytes.
    AbortWhen gotPart([](curl_off_t downloaded) { return downloaded >= 100; });
    const Response stalled =
        client.get(server.url("/stalls"), [&gotPart](CURL* curl) { gotPart.install(curl); });
    EXPECT_EQ(stalled.code, CURLE_ABORTED_BY_CALLBACK) << curl_easy_strerror(stalled.code);
    EXPECT_EQ(stalled.status, 200);
    EXPECT_EQ(stalled.body, generatedBytes(0, 100));
}

TEST(TestHttpsServer, CertificateOfAnotherCaIsRefused) {
    TestHttpsServer server({{"/", {.body = "hi"}}}, TestCa::other());
    // The client trusts only the shared CA, so the handshake fails before any HTTP request and
    // nothing is recorded.
    const Response refused = Client(TestCa::shared().caFile()).get(server.url("/"));
    EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(refused.code);
    EXPECT_TRUE(server.requests().empty());
    // The certificate itself is sound: trusting its own CA makes it acceptable.
    EXPECT_EQ(Client(server.caFile()).get(server.url("/")).body, "hi");
}

TEST(TinyProxy, TunnelsToTheServerAndDemandsCredentialsWhenGivenSome) {
    TestHttpsServer server({{"/", {.body = "through"}}});
    const TinyProxy open;
    const TinyProxy guarded(std::pair<std::string, std::string>{"proxyuser", "proxypass"});
    Client client(server.caFile());
    const auto via = [](const TinyProxy& proxy, const char* credentials) {
        return [&proxy, credentials](CURL* curl) {
            // The proxy is set after Client::get has cleared it, so only these transfers go
            // through a proxy.
            curl_easy_setopt(curl, CURLOPT_PROXY, ("http://" + proxy.address()).c_str());
            if (credentials != nullptr) {
                curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, credentials);
            }
        };
    };
    const std::string target = "127.0.0.1:" + std::to_string(server.port());

    const Response tunnelled = client.get(server.url("/"), via(open, nullptr));
    EXPECT_EQ(tunnelled.code, CURLE_OK) << curl_easy_strerror(tunnelled.code);
    EXPECT_EQ(tunnelled.body, "through");
    EXPECT_TRUE(open.sawConnect(target)) << open.log();

    const Response refused = client.get(server.url("/"), via(guarded, nullptr));
    EXPECT_NE(refused.code, CURLE_OK);
    // The captured headers include the proxy's answer to CONNECT, where a missing
    // Proxy-Authorization gives 407.
    EXPECT_NE(refused.headers.find(" 407 "), std::string::npos) << refused.headers;
    EXPECT_EQ(client.get(server.url("/"), via(guarded, "proxyuser:proxypass")).body, "through");
    EXPECT_TRUE(guarded.sawConnect(target)) << guarded.log();
    // The refused attempt never reached the server; only the open tunnel and the one with
    // credentials did.
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace quorin::test
