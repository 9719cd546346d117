// The delivery rules both toolkits' windows share, with turns that the test gives by hand in place
// of an idle callback or a posted window message.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "app/delivery_queue.h"
#include "platform/messages.h"

namespace quorin::common::cloud {
namespace {

using platform::Message;

Message numbered(unsigned id) {
    Message message;
    message.id = id;
    return message;
}

class DeliveryQueueTest : public testing::Test {
protected:
    // Gives one turn asked for.
    void turn() {
        ASSERT_GT(pending_, 0);
        --pending_;
        queue_.takeTurn();
    }
    // Gives the turns asked for, one at a time, until none is pending.
    void runTurns() {
        while (pending_ > 0) {
            turn();
        }
    }

    std::vector<unsigned> delivered_;
    std::function<void(const Message&)> onDelivery_;
    int pending_ = 0;
    int requests_ = 0;
    bool refuse_ = false;
    DeliveryQueue queue_{[this](const Message& message) {
                             delivered_.push_back(message.id);
                             if (onDelivery_) {
                                 onDelivery_(message);
                             }
                         },
                         [this] {
                             ++requests_;
                             if (refuse_) {
                                 return false;
                             }
                             ++pending_;
                             return true;
                         }};
};

TEST_F(DeliveryQueueTest, MessagesAcceptedBeforeOpeningGoOutInOrderOnePerTurn) {
    EXPECT_TRUE(queue_.accept(numbered(1)));
    EXPECT_TRUE(queue_.accept(numbered(2)));
    EXPECT_EQ(requests_, 0);
    queue_.open();
    queue_.accept(numbered(3));
    // One turn asked for, whatever the number waiting; each turn delivers one and asks again.
    EXPECT_EQ(pending_, 1);
    turn();
    EXPECT_EQ(delivered_, (std::vector<unsigned>{1}));
    EXPECT_EQ(pending_, 1);
    runTurns();
    EXPECT_EQ(delivered_, (std::vector<unsigned>{1, 2, 3}));
    EXPECT_EQ(requests_, 3);
}

// A delivery that runs a dialog of its own: its loop gives the toolkit's turns, but none is ours
// until the delivery returns, whatever the worker posts meanwhile.
TEST_F(DeliveryQueueTest, NoTurnIsAskedForWhileADeliveryRuns) {
    queue_.open();
    onDelivery_ = [this](const Message& message) {
        if (message.id == 1) {
            queue_.accept(numbered(2));
            queue_.accept(numbered(3));
            EXPECT_EQ(pending_, 0);
            queue_.takeTurn();  // a turn given twice by the toolkit delivers nothing
            EXPECT_EQ(delivered_, (std::vector<unsigned>{1}));
        }
    };
    queue_.accept(numbered(1));
    runTurns();
    EXPECT_EQ(delivered_, (std::vector<unsigned>{1, 2, 3}));
}

TEST_F(DeliveryQueueTest, ARefusedTurnIsAskedForAgainByTheNextMessage) {
    queue_.open();
    refuse_ = true;
    queue_.accept(numbered(1));
    EXPECT_EQ(pending_, 0);
    refuse_ = false;
    queue_.accept(numbered(2));
    runTurns();
    EXPECT_EQ(delivered_, (std::vector<unsigned>{1, 2}));
}

TEST_F(DeliveryQueueTest, AfterCloseNothingIsDeliveredAndADroppedQuestionReadsAsNo) {
    queue_.open();
    auto question = std::make_shared<platform::Question>();
    std::future<bool> answer = question->answer.get_future();
    queue_.accept(Message{platform::kQuestionMessage, 0, std::move(question)});
    queue_.close();
    EXPECT_FALSE(queue_.accept(numbered(2)));
    runTurns();
    EXPECT_TRUE(delivered_.empty());
    EXPECT_THROW(answer.get(), std::future_error);
}

// Workers post from their own threads while the UI thread takes turns: each worker's messages
// arrive whole and in its order.
TEST_F(DeliveryQueueTest, MessagesFromSeveralThreadsKeepEachThreadsOrder) {
    std::atomic<int> turns{0};
    DeliveryQueue queue([this](const Message& message) { delivered_.push_back(message.id); },
                        [&turns] {
                            turns.fetch_add(1);
                            return true;
                        });
    queue.open();
    constexpr unsigned kEach = 2000;
    std::vector<std::thread> workers;
    for (unsigned worker = 0; worker < 2; ++worker) {
        workers.emplace_back([&queue, worker] {
            for (unsigned i = 0; i < kEach; ++i) {
                queue.accept(numbered(worker * kEach + i));
            }
        });
    }
    while (delivered_.size() < 2 * kEach) {
        if (turns.load() > 0) {
            turns.fetch_sub(1);
            queue.takeTurn();
        } else {
            std::this_thread::yield();
        }
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    std::vector<unsigned> last{0, kEach};
    std::vector<unsigned> count(2, 0);
    for (const unsigned id : delivered_) {
        const unsigned worker = id / kEach;
        EXPECT_EQ(id, last[worker] + (count[worker] == 0 ? 0 : 1));
        last[worker] = id;
        ++count[worker];
    }
    EXPECT_EQ(count, (std::vector<unsigned>{kEach, kEach}));
    EXPECT_EQ(turns.load(), 0);
}

}  // namespace
}  // namespace quorin::common::cloud
