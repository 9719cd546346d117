#pragma once

// A window whose messages wait in a queue until its owning thread takes them, as a Windows
// message queue does. Used by the terminal front end and by tests that record what a worker posts.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/messages.h"

namespace quorin::platform {

class MessageQueue final : public MessageTarget {
public:
    // Enqueues the message unless the queue has been closed. Never waits for the receiver.
    bool accept(Message message) noexcept override;

    // Takes the oldest message, waiting at most `timeout` for one to arrive.
    std::optional<Message> waitNext(std::chrono::milliseconds timeout);
    // Takes every message queued so far, oldest first, without waiting.
    std::vector<Message> takeAll();

    // After close() every post is dropped and queued messages are discarded, as when a window
    // is destroyed.
    void close();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Message> messages_;
    bool closed_ = false;
};

}  // namespace quorin::platform
