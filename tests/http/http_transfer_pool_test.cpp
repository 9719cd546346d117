/*
 * Runs several HTTPS transfers at once through one HttpTransferPool against a local test server.
 * It checks that each transfer reports only to its own handler and its own completion callback.
 * The fixture's start queues a GET whose completion records the path in order of ending and keeps
 * any exception, and driveUntil pumps the pool in 50 ms slices until nothing runs. The tests cover
 * interleaving, the per-host connection cap and connection reuse, stopAll, and a handler that
 * aborts its own transfer through a progress answer. Transfers must be started before driving,
 * because driveUntil returns at once while running() is zero.
 */
#include "http/http_transfer_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/curl_environment.h"
#include "tests/http/recording_handler.h"
#include "tests/http/test_https_server.h"
#include "tests/http/trust_test_ca.h"
#include "tests/test_util/env_override.h"

namespace quorin::common::cloud {
namespace {

using test::RecordingHandler;
using test::Route;
using test::TestHttpsServer;

// The environment is registered during static initialisation, so the test CA is trusted before any
// test runs; Google Test takes ownership of the object.
const auto* const trustTestCa = testing::AddGlobalTestEnvironment(new test::TrustTestCa);

// A handler whose header call throws, as a handler refusing a reply does.
class RefusingHandler : public RecordingHandler {
public:
    // The pool is expected to hand this exception to the transfer's completion callback instead of
    // reporting an ending to the handler.
    void onHeaders(std::shared_ptr<HttpResponse>) override { throw std::runtime_error("refused"); }
};

class HttpTransferPoolTest : public testing::Test {
protected:
    void SetUp() override {
        // Proxy variables are cleared so that requests go straight to the local server.
        env_.withoutProxies();
    }
    // Limits are reset after each test so that none carries into the next.
    void TearDown() override { setTransferLimits(TransferLimits{}); }

    // Starts a GET of `path`; its completion appends the path to `ended_` and keeps the failure.
    void start(const TestHttpsServer& server, const std::string& path,
               std::shared_ptr<RecordingHandler> handler) {
        // Failures are keyed by path, so when several transfers share a path only the last
        // completion's failure is kept; ended_ still gets one entry per transfer.
        pool_.start(server.baseUrl(), std::make_shared<HttpRequest>(path, handler),
                    [this, path](std::exception_ptr failure) {
                        ended_.push_back(path);
                        failures_[path] = failure;
                    });
    }
    // Drives until nothing runs or `done` holds.
    void driveUntil(const std::function<bool()>& done = {}) {
        // The 60-second deadline keeps a stuck transfer from hanging the suite. The loop also
        // stops as soon as done() holds, which lets a test act in the middle of a transfer.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pool_.running() > 0 && !(done && done()) &&
               std::chrono::steady_clock::now() < deadline) {
            pool_.drive(std::chrono::milliseconds(50));
        }
    }

    test::EnvOverride env_;
    HttpTransferPool pool_;
    std::vector<std::string> ended_;
    std::map<std::string, std::exception_ptr> failures_;
};

TEST_F(HttpTransferPoolTest, TransfersRunTogetherAndEachReportsToItsOwnHandler) {
    // /slow sends 60,000 bytes at 60,000 bytes per second, so it takes about a second and should
    // end after the others. /cut drops its connection after 1,000 of its 50,000 bytes.
    TestHttpsServer server({
        {"/slow", Route{.bodySize = 60'000, .bytesPerSecond = 60'000}},
        {"/fast", Route{.bodySize = 5'000}},
        {"/cut", Route{.bodySize = 50'000, .cutAfter = 1'000}},
        {"/refused", Route{.body = "no"}},
    });
    const auto slow = std::make_shared<RecordingHandler>();
    const auto fast = std::make_shared<RecordingHandler>();
    const auto cut = std::make_shared<RecordingHandler>();
    const auto refused = std::make_shared<RefusingHandler>();
    start(server, "/slow", slow);
    start(server, "/fast", fast);
    start(server, "/cut", cut);
    start(server, "/refused", refused);
    // All four count as running before any call to drive, so starting a transfer does not wait for
    // a connection.
    EXPECT_EQ(pool_.running(), 4u);
    driveUntil();

    ASSERT_EQ(ended_.size(), 4u);
    EXPECT_EQ(ended_.back(), "/slow") << "the paced transfer ends last, the others did not wait";
    EXPECT_EQ(slow->body, test::generatedBytes(0, 60'000));
    EXPECT_EQ(fast->body, test::generatedBytes(0, 5'000));
    EXPECT_EQ(slow->endings, std::vector<std::string>{"complete"});
    EXPECT_EQ(fast->endings, std::vector<std::string>{"complete"});
    for (const auto& [handler, path] : {std::pair{slow, "/slow"}, std::pair{fast, "/fast"}}) {
        // Every progress report carries the request path as its text, so a report that reached the
        // wrong handler would show up here.
        for (const auto& report : handler->reportsOfKind(Progress)) {
            EXPECT_EQ(report.text, path);
        }
        EXPECT_FALSE(failures_[path]) << path;
    }
    ASSERT_EQ(cut->endings.size(), 1u);
    // The cut transfer gets one ending that starts with "error: " and one TransferFailed report,
    // yet its completion receives no exception.
    EXPECT_EQ(cut->endings[0].rfind("error: ", 0), 0u) << cut->endings[0];
    EXPECT_EQ(cut->reportsOfKind(TransferFailed).size(), 1u);
    EXPECT_FALSE(failures_["/cut"]) << "the handler threw nothing";
    EXPECT_TRUE(refused->endings.empty()) << "a handler that threw hears no ending";
    ASSERT_TRUE(failures_["/refused"]);
    try {
        std::rethrow_exception(failures_["/refused"]);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "refused");
    }
}

// HTTP/1.1: as many transfers as connections run at once, at most eight to a host, and the
// connections serve the later transfers.
TEST_F(HttpTransferPoolTest, AtMostSixteenConnectionsToAHostAreOpenedAndKeptForLaterTransfers) {
    // 20,000 bytes at 40,000 bytes per second keep each transfer open for about half a second,
    // long enough for others to run alongside it.
    TestHttpsServer server({{"/paced", Route{.bodySize = 20'000, .bytesPerSecond = 40'000}}});
    constexpr auto cap = static_cast<std::size_t>(HttpTransferPool::kHostConnections);
    EXPECT_EQ(cap, 16u);
    EXPECT_EQ(pool_.capacity(), cap);
    std::vector<std::shared_ptr<RecordingHandler>> handlers;
    // 16 + 4 = 20 transfers are started against a cap of 16, so at least four must wait for a free
    // connection.
    for (std::size_t i = 0; i < cap + 4; ++i) {
        handlers.push_back(std::make_shared<RecordingHandler>());
        start(server, "/paced", handlers.back());
    }
    driveUntil();
    ASSERT_EQ(ended_.size(), cap + 4);
    for (const auto& handler : handlers) {
        EXPECT_EQ(handler->endings, std::vector<std::string>{"complete"});
        EXPECT_EQ(handler->body.size(), 20'000u);
    }
    std::set<std::uint64_t> connections;
    // The server tags each request with the connection it arrived on, so the count of distinct
    // tags shows how many connections served all 20 requests.
    for (const auto& request : server.requests()) {
        connections.insert(request.connection);
    }
    EXPECT_GT(connections.size(), 1u) << "transfers ran side by side";
    EXPECT_LE(connections.size(), cap) << "the host's cap, and the later transfers reused them";
    // capacity() stays at the HTTP/1.1 cap because no transfer negotiated another protocol.
    EXPECT_EQ(pool_.capacity(), cap) << "the test server speaks HTTP/1.1 only";
}

TEST_F(HttpTransferPoolTest, StopAllEndsEveryTransferAtOnceAndThePoolGoesOn) {
    TestHttpsServer server({
        {"/hang", Route{.bodySize = 10'000, .hangAfter = 100}},
        {"/ok", Route{.body = "fine"}},
    });
    const auto first = std::make_shared<RecordingHandler>();
    const auto second = std::make_shared<RecordingHandler>();
    start(server, "/hang", first);
    start(server, "/hang", second);
    // Each /hang transfer sends 100 of its 10,000 bytes and then stalls. The loop waits until both
    // have their 100 bytes; without the condition it would run until the deadline.
    driveUntil([&] { return first->body.size() == 100 && second->body.size() == 100; });
    ASSERT_EQ(first->body.size(), 100u);
    ASSERT_EQ(second->body.size(), 100u);
    // stopAll ends both transfers at once without calling their completions or their handlers'
    // endings, as the next checks show.
    pool_.stopAll();
    EXPECT_EQ(pool_.running(), 0u);
    EXPECT_TRUE(ended_.empty());
    EXPECT_TRUE(first->endings.empty());
    EXPECT_TRUE(second->endings.empty());

    const auto later = std::make_shared<RecordingHandler>();
    // The pool stays usable after stopAll: a new transfer starts and completes normally.
    start(server, "/ok", later);
    driveUntil();
    EXPECT_EQ(later->body, "fine");
    EXPECT_EQ(ended_, std::vector<std::string>{"/ok"});
}

TEST_F(HttpTransferPoolTest, AProgressAnsweredNoAbortsThatTransferOnly) {
    // /stopped sends 200,000 bytes at 100,000 bytes per second, about two seconds, so the abort
    // arrives well before the end.
    TestHttpsServer server({
        {"/stopped", Route{.bodySize = 200'000, .bytesPerSecond = 100'000}},
        {"/other", Route{.bodySize = 30'000}},
    });
    const auto stopped = std::make_shared<RecordingHandler>();
    // This answer returns true only for reports with now == 0, so the first report after bytes
    // have arrived returns false and aborts the transfer.
    stopped->progressAnswer = [](const RecordingHandler::ProgressReport& report) {
        return report.now == 0;
    };
    const auto other = std::make_shared<RecordingHandler>();
    start(server, "/stopped", stopped);
    start(server, "/other", other);
    driveUntil();
    ASSERT_EQ(stopped->endings.size(), 1u);
    // The aborted transfer's single ending begins with "aborted" and it got one Aborted report,
    // while /other finishes untouched.
    EXPECT_EQ(stopped->endings[0].rfind("aborted", 0), 0u) << stopped->endings[0];
    EXPECT_EQ(stopped->reportsOfKind(Aborted).size(), 1u);
    EXPECT_LT(stopped->body.size(), 200'000u);
    EXPECT_EQ(other->endings, std::vector<std::string>{"complete"});
    EXPECT_EQ(other->body, test::generatedBytes(0, 30'000));
}

}  // namespace
}  // namespace quorin::common::cloud
