/*
 * Keeps posted messages in a deque under one mutex. accept appends and wakes one waiter on
 * arrived_, while waitNext and takeAll take from the front in arrival order. close marks the queue
 * so that later accepts return false.
 */
#include "platform/message_queue.h"

#include <utility>

namespace quorin::platform {

bool MessageQueue::accept(Message message) noexcept {
    try {
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return false;
            }
            messages_.push_back(std::move(message));
        }
        arrived_.notify_one();
        return true;
    } catch (...) {
        // Out of memory while queueing: the message is lost, like a post to a full Windows queue.
        return false;
    }
}

std::optional<Message> MessageQueue::waitNext(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups, and a message already queued returns at once without
    // any wait.
    if (!arrived_.wait_for(lock, timeout, [this] { return !messages_.empty(); })) {
        return std::nullopt;
    }
    Message message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

std::vector<Message> MessageQueue::takeAll() {
    std::lock_guard lock(mutex_);
    std::vector<Message> taken(std::make_move_iterator(messages_.begin()),
                               std::make_move_iterator(messages_.end()));
    messages_.clear();
    return taken;
}

void MessageQueue::close() {
    // The dropped messages die when this local goes out of scope after the lock is released, so
    // payload destructors, such as a Question's broken promise, run outside the mutex.
    std::deque<Message> discarded;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        discarded.swap(messages_);
    }
}

bool MessageQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace quorin::platform
