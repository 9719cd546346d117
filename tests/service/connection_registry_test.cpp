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

using Closed = ConnectionRegistry::Closed;
using namespace std::chrono_literals;

struct FakeConnection : ConnectionRegistry::Closable {
    void closeForRoom() override { ++closes; }
    std::atomic<int> closes{0};
};

// What a step does to the connection it names ("a", "b", ...), as a session reports it.
enum class Act { Open, Busy, Waiting, Reading, Closing, Gone, Wait };

struct Step {
    Act act;
    std::string name;  // for Wait: unused
    std::string client = "198.51.100.1";
    // For Open: the connection expected to be closed to make room, "refused" when the new one
    // is expected to be refused.
    std::string outcome = "";
    std::chrono::milliseconds wait{0};  // for Wait: how long
};

Step open(std::string name, std::string client, std::string outcome = "") {
    return {Act::Open, std::move(name), std::move(client), std::move(outcome)};
}
Step act(Act what, std::string name) {
    return {what, std::move(name)};
}
Step wait(std::chrono::milliseconds time) {
    return {Act::Wait, "", "", "", time};
}

struct Case {
    const char* title;
    ConnectionLimits limits;
    std::vector<Step> steps;
    std::size_t open;  // at the end
    std::size_t idle;
    std::size_t unproven;
};

// Runs the steps of a case against one registry on a clock of its own and checks every outcome
// on the way.
class Scenario {
  public:
    explicit Scenario(const Case& row)
        : row_(row), registry_(row.limits, &metrics_, [this] { return now_; }) {}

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
                case Act::Waiting:
                    memberships_.at(step.name).waiting();
                    break;
                case Act::Reading:
                    memberships_.at(step.name).reading();
                    break;
                case Act::Closing:
                    memberships_.at(step.name).closing();
                    break;
                case Act::Gone:
                    memberships_.erase(step.name);
                    connections_.erase(step.name);
                    break;
                case Act::Wait:
                    now_ += step.wait;
                    break;
            }
            if (step.act != Act::Open && step.act != Act::Wait) {
                last_[step.name] = step.act;
            }
        }
        EXPECT_EQ(registry_.open(), row_.open);
        EXPECT_EQ(registry_.idle(), row_.idle);
        EXPECT_EQ(registry_.unproven(), row_.unproven);
        const std::string metrics = metrics_.render();
        for (const auto& [gauge, value] :
             {std::pair{"open", row_.open}, {"idle", row_.idle}, {"unproven", row_.unproven}}) {
            EXPECT_NE(metrics.find("quorin_connections_" + std::string(gauge) + " " +
                                   std::to_string(value) + "\n"),
                      std::string::npos)
                << gauge << "\n"
                << metrics;
        }
    }

  private:
    void open(const Step& step) {
        std::map<std::string, int> closesBefore;
        for (const auto& [name, connection] : connections_) {
            closesBefore[name] = connection->closes;
        }
        auto connection = std::make_shared<FakeConnection>();
        ConnectionRegistry::Admission admission = registry_.admit(step.client, connection);
        const bool refused = step.outcome == "refused";
        const std::string victim = refused ? "" : step.outcome;
        EXPECT_EQ(admission.membership.has_value(), !refused);
        // What was closed had served requests and waited for the next one, or had not.
        const Closed kind = victim.empty()                  ? Closed::None
                            : last_[victim] == Act::Waiting ? Closed::KeptAlive
                                                            : Closed::Unproven;
        EXPECT_EQ(admission.closed, kind);
        for (const auto& [name, other] : connections_) {
            const int expected = closesBefore[name] + (name == victim ? 1 : 0);
            EXPECT_EQ(other->closes, expected) << name << " closed for room?";
        }
        if (!victim.empty()) {
            closed_.insert(victim);
        }
        if (admission.membership) {
            memberships_.emplace(step.name, std::move(*admission.membership));
            connections_.emplace(step.name, std::move(connection));
        }
    }

    const Case& row_;
    ConnectionRegistry::Clock::time_point now_{std::chrono::hours(1)};
    Metrics metrics_;
    ConnectionRegistry registry_;
    std::map<std::string, std::shared_ptr<FakeConnection>> connections_;
    std::map<std::string, ConnectionRegistry::Membership> memberships_;
    std::map<std::string, Act> last_;
    std::set<std::string> closed_;
};

const std::string kX = "192.0.2.1";
const std::string kY = "192.0.2.2";

// Opens `name` from `client` and lets it complete a request: it waits, kept alive.
std::vector<Step> served(const std::string& name, const std::string& client) {
    return {open(name, client), act(Act::Busy, name), act(Act::Waiting, name)};
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> steps;
    for (const std::vector<Step>& part : parts) {
        steps.insert(steps.end(), part.begin(), part.end());
    }
    return steps;
}

// The proving time of every case; the steps' waits are measured against it.
constexpr std::chrono::milliseconds kProving = 1s;

const Case kCases[] = {
    {"nothing is closed while there is room, however old the connections",
     {4, 2, kProving},
     {open("a", kX), open("b", kY), open("c", kX), wait(5s), open("d", kY)},
     4,
     4,
     4},
    {"kept-alive connections do not count against their client's cap",
     {10, 2, kProving},
     join({served("a", kX),
           served("b", kX),
           served("c", kX),
           served("d", kX),
           {open("e", kX), open("f", kX), wait(5s), open("g", kX, "e")}}),
     6,
     6,
     2},
    {"at its cap a client's oldest unproven connection goes once it had its proving time",
     {10, 2, kProving},
     {open("a", kX), wait(400ms), open("b", kX), wait(400ms),
      open("c", kX),  // a is not a second old: c comes in beyond the cap
      wait(300ms), open("d", kX, "a"), open("e", kX), wait(300ms), open("f", kX, "b")},
     4,
     4,
     4},
    {"a client at its cap closes only its own connections",
     {10, 2, kProving},
     {open("y1", kY), wait(5s), open("x1", kX), open("x2", kX), wait(5s), open("x3", kX, "x1"),
      open("y2", kY)},
     4,
     4,
     4},
    {"at the total cap unproven connections go first, then the longest waiting kept-alive ones",
     {4, 10, kProving},
     join({served("a", kX),
           served("b", kY),
           served("c", kX),
           {open("d", kY),
            // Young as it is, the unproven one goes before any kept-alive one.
            open("e", kX, "d"), act(Act::Busy, "e"), open("f", kY, "a"),
            // A connection that served another request waits behind those that did not.
            act(Act::Busy, "b"), act(Act::Waiting, "b"), open("g", kX, "f"), act(Act::Busy, "g"),
            open("h", kY, "c"), act(Act::Busy, "h")}}),
     4,
     1,
     0},
    {"a busy connection is never closed; with all busy the new one is refused",
     {2, 5, kProving},
     {open("a", kX), act(Act::Busy, "a"), open("b", kY), act(Act::Busy, "b"),
      open("c", kX, "refused"), act(Act::Waiting, "a"), open("d", kY, "a"), act(Act::Busy, "d"),
      open("e", kX, "refused")},
     2,
     0,
     0},
    {"a next request that stalls counts as unproven from its first bytes",
     {10, 1, kProving},
     join({served("a", kX),
           served("b", kX),
           {act(Act::Reading, "a"), wait(500ms), open("c", kX),  // a is spared for now
            wait(600ms), open("d", kX, "a")}}),
     3,
     3,
     2},
    {"a connection that never proved itself keeps its age while its first request comes",
     {10, 1, kProving},
     {open("a", kX), wait(2s), act(Act::Reading, "a"), open("b", kX, "a")},
     1,
     1,
     1},
    {"a closing connection is the first to go, also for its client's cap",
     {10, 2, kProving},
     join({served("a", kX),
           {open("b", kX), open("c", kX), act(Act::Closing, "a"), open("d", kX, "a")}}),
     3,
     3,
     3},
    {"a closing connection goes before older unproven ones at the total cap",
     {3, 10, kProving},
     join({{open("a", kX)},
           served("b", kY),
           {open("c", kX), act(Act::Closing, "b")},
           {open("d", kY, "b")}}),
     3,
     3,
     3},
    {"a closed connection frees its room at once",
     {1, 1, kProving},
     {open("a", kX), act(Act::Busy, "a"), act(Act::Gone, "a"), open("b", kX)},
     1,
     1,
     1},
    {"a connection closed for room no longer counts, whatever it reports afterwards",
     {2, 10, kProving},
     {open("a", kX), open("b", kX), open("c", kX, "a"), act(Act::Busy, "a"), act(Act::Waiting, "a"),
      act(Act::Reading, "a"), act(Act::Closing, "a"), act(Act::Busy, "c"), act(Act::Gone, "a"),
      open("d", kX, "b"), act(Act::Busy, "d"), open("e", kX, "refused")},
     2,
     0,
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
    std::vector<std::shared_ptr<FakeConnection>> connections;
    const auto admit = [&] {
        connections.push_back(std::make_shared<FakeConnection>());
        return registry.admit(kX, connections.back());
    };
    auto unproven = admit();
    auto keptAlive = admit();  // closes the unproven one
    EXPECT_EQ(keptAlive.closed, Closed::Unproven);
    ASSERT_TRUE(keptAlive.membership->busy());
    keptAlive.membership->waiting();
    auto busy = admit();  // closes the kept-alive one
    EXPECT_EQ(busy.closed, Closed::KeptAlive);
    ASSERT_TRUE(busy.membership->busy());
    EXPECT_FALSE(admit().membership.has_value());
    const std::string text = metrics.render();
    for (const std::string sample :
         {"quorin_connections_accepted_total 3", "quorin_connections_idle_closed_total 2",
          "quorin_connections_kept_alive_closed_total 1", "quorin_connections_refused_total 1",
          "quorin_connections_max 1"}) {
        EXPECT_NE(text.find(sample + "\n"), std::string::npos) << sample << "\n" << text;
    }
}

TEST(ConnectionRegistry, AConnectionAlreadyGoneIsStillRoomToBeHad) {
    ConnectionRegistry registry({1, 1});
    auto gone = std::make_shared<FakeConnection>();
    auto kept = registry.admit(kX, gone).membership;
    gone.reset();  // its membership outlives it for a moment, as a session's does
    auto next = std::make_shared<FakeConnection>();
    const ConnectionRegistry::Admission admission = registry.admit(kX, next);
    EXPECT_TRUE(admission.membership.has_value());
    EXPECT_EQ(admission.closed, Closed::Unproven);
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
                    // Through every state a session reports before it goes.
                    held.front().waiting();
                    held.front().reading();
                    held.front().closing();
                    held.erase(held.begin());
                    connections.erase(connections.begin());
                } else if (!held.empty() && round % 5 == 0) {
                    held.back().waiting();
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
    EXPECT_EQ(registry.unproven(), 0u);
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
