/*
 * Tests for posting messages to a window's queue through a WindowHandle and for asking a yes/no
 * question across threads. postMessage reports false when there is no queue, when the queue has
 * been destroyed or when it has been closed, and a closed queue also discards what was still
 * waiting. Messages come out of takeAll or waitNext in the order they were posted, with the id,
 * the number parameter and the optional payload intact. askYesNo blocks until another thread
 * answers the question it posts, and reads as No whenever the question goes unanswered.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/message_queue.h"
#include "platform/messages.h"

namespace quorin::platform {
namespace {

TEST(PostMessage, DropsWhenThereIsNoWindowOrTheWindowIsGone) {
    // A default WindowHandle names no window, so the post is refused.
    EXPECT_FALSE(postMessage(WindowHandle{}, kWmApp + 1, 0, 0.5));

    auto queue = std::make_shared<MessageQueue>();
    // The handle is taken while the queue lives; once the only shared_ptr is reset, the post must
    // report false and not reach the destroyed queue.
    const WindowHandle handle = queue;
    queue.reset();
    EXPECT_FALSE(postMessage(handle, kWmApp + 3, 0, std::wstring(L"lost")));
}

TEST(PostMessage, ClosedQueueDropsAndDiscardsWhatWasWaiting) {
    auto queue = std::make_shared<MessageQueue>();
    EXPECT_TRUE(postMessage(queue, kWmApp + 12, 0, std::wstring(L"first")));
    queue->close();
    EXPECT_FALSE(postMessage(queue, kWmApp + 12, 0, std::wstring(L"second")));
    // Closing drops the message already queued as well as the later one, so nothing is left to
    // take.
    EXPECT_TRUE(queue->takeAll().empty());
}

TEST(PostMessage, DeliversNumberParameterAndPayloadInOrder) {
    auto queue = std::make_shared<MessageQueue>();
    ASSERT_TRUE(postMessage(queue, kWmApp + 1, 0, 0.25));
    ASSERT_TRUE(postMessage(queue, kWmApp + 6, 1234, std::wstring(L"Größe:")));
    // With no payload given, the third message holds std::monostate.
    ASSERT_TRUE(postMessage(queue, kWmApp + 8, 77));

    const std::vector<Message> got = queue->takeAll();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, kWmApp + 1);
    EXPECT_DOUBLE_EQ(got[0].fraction(), 0.25);
    EXPECT_EQ(got[1].wParam, 1234u);
    EXPECT_EQ(got[1].text(), L"Größe:");
    EXPECT_EQ(got[2].wParam, 77u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(got[2].payload));
}

TEST(PostMessage, ManySendersLoseNothingAndKeepEachSendersOrder) {
    auto queue = std::make_shared<MessageQueue>();
    constexpr int kSenders = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&queue, s] {
            for (int i = 0; i < kEach; ++i) {
                // The number parameter carries the sender's index and the text carries that
                // sender's running count, so the receiver can check each sender's order.
                postMessage(queue, kWmApp + 12, static_cast<std::uintptr_t>(s),
                            std::wstring(std::to_wstring(i)));
            }
        });
    }
    // next[s] is the count expected next from sender s; after two messages from sender 2, its next
    // must read "2".
    std::vector<int> next(kSenders, 0);
    int received = 0;
    while (received < kSenders * kEach) {
        // The ten-second bound turns a lost message into a failure instead of a hang.
        const auto message = queue->waitNext(std::chrono::seconds(10));
        ASSERT_TRUE(message.has_value()) << "only " << received << " messages arrived";
        EXPECT_EQ(message->text(), std::to_wstring(next[message->wParam]++));
        ++received;
    }
    for (auto& sender : senders) {
        sender.join();
    }
    // Every expected message was received, so anything still queued would be a duplicate.
    EXPECT_TRUE(queue->takeAll().empty());
}

TEST(MessageQueue, WaitNextTimesOutWhenNothingArrives) {
    MessageQueue queue;
    EXPECT_FALSE(queue.waitNext(std::chrono::milliseconds(10)).has_value());
}

}  // namespace
}  // namespace quorin::platform

namespace quorin::platform {
namespace {

// The asking thread blocks until the window's thread answers; a window that is missing, closes
// or drops the question unanswered reads as No, never as a hang.
TEST(AskYesNo, TheWindowsThreadAnswersAndADroppedQuestionIsNo) {
    EXPECT_FALSE(askYesNo(WindowHandle{}, L"Install?", L"Start Install"));

    for (const bool answer : {true, false}) {
        auto queue = std::make_shared<MessageQueue>();
        std::thread answering([&] {
            // This thread plays the window's thread: it takes the question and answers through its
            // promise, which unblocks askYesNo.
            std::optional<Message> message = queue->waitNext(std::chrono::seconds(30));
            ASSERT_TRUE(message && message->hasQuestion());
            EXPECT_EQ(message->id, kQuestionMessage);
            EXPECT_EQ(message->question().text, L"Install?");
            EXPECT_EQ(message->question().caption, L"Start Install");
            message->question().answer.set_value(answer);
        });
        EXPECT_EQ(askYesNo(queue, L"Install?", L"Start Install"), answer);
        answering.join();
    }

    auto ignoring = std::make_shared<MessageQueue>();
    // The question is taken off the queue and dropped without an answer.
    std::thread dropping([&] { ignoring->waitNext(std::chrono::seconds(30)); });  // taken, never answered
    EXPECT_FALSE(askYesNo(ignoring, L"Install?", L"Start Install"));
    dropping.join();

    auto closing = std::make_shared<MessageQueue>();
    std::thread closer([&] {
        // The pause lets askYesNo post and start waiting before the queue is closed under it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        closing->close();  // the window goes away with the question still queued
    });
    EXPECT_FALSE(askYesNo(closing, L"Install?", L"Start Install"));
    closer.join();
}

}  // namespace
}  // namespace quorin::platform
