#include "service/connection_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/metrics.h"

namespace quorin::service {
namespace {

using Refusal = ConnectionRegistry::Refusal;

struct FakeConnection : ConnectionRegistry::Closable {
    void closeForRoom() override { ++closes; }
    std::atomic<int> closes{0};
};

// What a step does to the connection it names ("a", "b", ...).
enum class Act { Open, Busy, Idle, Close };

struct Step {
    Act act;
    std::string name;
    std::string client = "198.51.100.1";
    // For Open: the outcome expected.
    Refusal refusal = Refusal::None;
    std::string closedForRoom = "";  // the connection expected to be closed to make room
};

struct Case {
    const char* title;
    ConnectionLimits limits;
    std::vector<Step> steps;
    std::size_t open;  // at the end
    std::size_t idle;
};

// Runs the steps of a case against one registry and checks every outcome on the way.
class Scenario {
  public:
    explicit Scenario(const Case& row) : row_(row), registry_(row.limits, &metrics_) {}

    void run() {
        for (const Step& step : row_.steps) {
            SCOPED_TRACE(step.name);
            switch (step.act) {
                case Act::Open:
                    open(step);
                    break;
                case Act::Busy:
                    // A connection closed for room must learn so when its request comes.
                    EXPECT_EQ(memberships_.at(step.name).busy(), !closed_.contains(step.name));
                    break;
                case Act::Idle:
                    memberships_.at(step.name).idle();
                    break;
                case Act::Close:
                    memberships_.erase(step.name);
                    connections_.erase(step.name);
                    break;
            }
        }
        EXPECT_EQ(registry_.open(), row_.open);
        EXPECT_EQ(registry_.idle(), row_.idle);
        const std::string metrics = metrics_.render();
        EXPECT_NE(metrics.find("quorin_connections_open " + std::to_string(row_.open) + "\n"),
                  std::string::npos);
        EXPECT_NE(metrics.find("quorin_connections_idle " + std::to_string(row_.idle) + "\n"),
                  std::string::npos);
    }

  private:
    void open(const Step& step) {
        std::map<std::string, int> closesBefore;
        for (const auto& [name, connection] : connections_) {
            closesBefore[name] = connection->closes;
        }
        auto connection = std::make_shared<FakeConnection>();
        ConnectionRegistry::Admission admission = registry_.admit(step.client, connection);
        EXPECT_EQ(admission.refusal, step.refusal);
        EXPECT_EQ(admission.membership.has_value(), step.refusal == Refusal::None);
        EXPECT_EQ(admission.closedIdle, !step.closedForRoom.empty());
        for (const auto& [name, other] : connections_) {
            const int expected = closesBefore[name] + (name == step.closedForRoom ? 1 : 0);
            EXPECT_EQ(other->closes, expected) << name << " closed for room?";
        }
        if (!step.closedForRoom.empty()) {
            closed_.insert(step.closedForRoom);
        }
        if (admission.membership) {
            memberships_.emplace(step.name, std::move(*admission.membership));
            connections_.emplace(step.name, std::move(connection));
        }
    }

    const Case& row_;
    Metrics metrics_;
    ConnectionRegistry registry_;
    std::map<std::string, std::shared_ptr<FakeConnection>> connections_;
    std::map<std::string, ConnectionRegistry::Membership> memberships_;
    std::set<std::string> closed_;
};

const std::string kX = "192.0.2.1";
const std::string kY = "192.0.2.2";

const Case kCases[] = {
    {"the longest idle connection makes room",
     {3, 3},
     {{Act::Open, "a", kX},
      {Act::Open, "b", kY},
      {Act::Open, "c", kX},
      {Act::Open, "d", kY, Refusal::None, "a"},
      {Act::Open, "e", kY, Refusal::None, "b"}},
     3,
     3},
    {"a connection idle again queues behind those idle longer",
     {3, 3},
     {{Act::Open, "a"},
      {Act::Open, "b"},
      {Act::Open, "c"},
      {Act::Busy, "a"},
      {Act::Idle, "a"},
      {Act::Open, "d", kX, Refusal::None, "b"},
      {Act::Open, "e", kX, Refusal::None, "c"},
      {Act::Open, "f", kX, Refusal::None, "a"}},
     3,
     3},
    {"a busy connection is never closed; with all busy the new one is refused",
     {2, 5},
     {{Act::Open, "a"},
      {Act::Open, "b"},
      {Act::Busy, "a"},
      {Act::Open, "c", kY, Refusal::None, "b"},
      {Act::Busy, "c"},
      {Act::Open, "d", kY, Refusal::TotalCap},
      {Act::Open, "e", kX, Refusal::TotalCap}},
     2,
     0},
    {"a client at its cap makes room among its own connections only",
     {10, 2},
     {{Act::Open, "y1", kY},
      {Act::Open, "x1", kX},
      {Act::Open, "x2", kX},
      {Act::Open, "x3", kX, Refusal::None, "x1"},
      {Act::Open, "y2", kY}},
     4,
     4},
    {"a client at its cap with every connection busy is refused, others are not",
     {10, 2},
     {{Act::Open, "y1", kY},
      {Act::Open, "x1", kX},
      {Act::Open, "x2", kX},
      {Act::Busy, "x1"},
      {Act::Busy, "x2"},
      {Act::Open, "x3", kX, Refusal::ClientCap},
      {Act::Open, "y2", kY}},
     4,
     2},
    {"the client cap applies before the total cap",
     {3, 2},
     {{Act::Open, "y1", kY},
      {Act::Open, "x1", kX},
      {Act::Open, "x2", kX},
      {Act::Open, "x3", kX, Refusal::None, "x1"}},
     3,
     3},
    {"a closed connection frees its room at once",
     {1, 1},
     {{Act::Open, "a"}, {Act::Busy, "a"}, {Act::Close, "a"}, {Act::Open, "b"}},
     1,
     1},
    {"a connection closed for room no longer counts, whatever it reports afterwards",
     {2, 2},
     {{Act::Open, "a"},
      {Act::Open, "b"},
      {Act::Open, "c", kX, Refusal::None, "a"},
      {Act::Busy, "a"},
      {Act::Idle, "a"},
      {Act::Busy, "c"},
      {Act::Close, "a"},
      {Act::Open, "d", kX, Refusal::None, "b"},
      {Act::Busy, "d"},
      {Act::Open, "e", kX, Refusal::ClientCap}},
     2,
     0},
};

TEST(ConnectionRegistry, ChoosesWhatToCloseAndWhatToRefuse) {
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.title);
        Scenario(row).run();
    }
}

TEST(ConnectionRegistry, CountsRefusedAndClosedConnections) {
    Metrics metrics;
    ConnectionRegistry registry({1, 1}, &metrics);
    auto first = std::make_shared<FakeConnection>();
    auto second = std::make_shared<FakeConnection>();
    auto third = std::make_shared<FakeConnection>();
    auto a = registry.admit(kX, first);
    auto b = registry.admit(kX, second);  // closes the first
    EXPECT_TRUE(b.membership->busy());
    auto c = registry.admit(kX, third);  // refused
    const std::string text = metrics.render();
    EXPECT_NE(text.find("quorin_connections_accepted_total 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("quorin_connections_idle_closed_total 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("quorin_connections_refused_total 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("quorin_connections_max 1\n"), std::string::npos) << text;
}

TEST(ConnectionRegistry, AConnectionAlreadyGoneIsStillRoomToBeHad) {
    ConnectionRegistry registry({1, 1});
    auto gone = std::make_shared<FakeConnection>();
    auto kept = registry.admit(kX, gone).membership;
    gone.reset();  // its membership outlives it for a moment, as a session's does
    auto next = std::make_shared<FakeConnection>();
    const ConnectionRegistry::Admission admission = registry.admit(kX, next);
    EXPECT_TRUE(admission.membership.has_value());
    EXPECT_TRUE(admission.closedIdle);
    kept.reset();
    EXPECT_EQ(registry.open(), 1u);
}

TEST(ConnectionRegistry, StaysConsistentUnderConcurrentUse) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    ConnectionRegistry registry({16, 6});
    std::atomic<bool> overCap{false};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            const std::string client = "10.0.0." + std::to_string(thread % 2);
            std::vector<ConnectionRegistry::Membership> held;
            std::vector<std::shared_ptr<FakeConnection>> connections;
            for (int round = 0; round < kRounds; ++round) {
                auto connection = std::make_shared<FakeConnection>();
                auto admission = registry.admit(client, connection);
                if (admission.membership) {
                    if (round % 3 == 0 && !admission.membership->busy()) {
                        // Closed for room by another thread already; it goes at once.
                        continue;
                    }
                    held.push_back(std::move(*admission.membership));
                    connections.push_back(std::move(connection));
                }
                if (held.size() > 8) {
                    held.front().idle();
                    held.erase(held.begin());
                    connections.erase(connections.begin());
                }
                if (registry.open() > 16) {
                    overCap = true;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(overCap);
    EXPECT_EQ(registry.open(), 0u);
    EXPECT_EQ(registry.idle(), 0u);
}

TEST(ClientKey, CountsIpv4AddressesAndIpv6Networks) {
    const std::pair<std::string, std::string> cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::9", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
    };
    for (const auto& [address, key] : cases) {
        EXPECT_EQ(clientKey(boost::asio::ip::make_address(address)), key) << address;
    }
}

TEST(ConnectionCapFor, LeavesADescriptorForAFilePerConnectionAndAReserve) {
    const std::pair<std::uint64_t, std::size_t> cases[] = {
        {1024, 480}, {20000, 9968}, {1048576, kDefaultConnectionCeiling}, {100, 18}, {10, 1},
    };
    for (const auto& [descriptors, cap] : cases) {
        EXPECT_EQ(connectionCapFor(descriptors), cap) << descriptors;
    }
}

}  // namespace
}  // namespace quorin::service
