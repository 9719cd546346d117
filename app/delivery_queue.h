#pragma once

// The worker's messages on their way to a window's UI thread, for every toolkit: accepted from
// any thread, handed to `deliver` on the UI thread one per turn, in the order accepted. A turn is
// asked of the toolkit (`requestTurn`: an idle callback, a posted window message) only while none
// is pending and no delivery runs, so a delivery that runs a dialog of its own, whose loop
// dispatches the toolkit's events, is not interrupted by the next message. Once close() has
// returned nothing more is delivered, and messages still queued are dropped (a dropped question
// reads as No to its asker).
//
// Header-only: the windows' module compiles it in, as the program does not use it itself.

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/messages.h"

namespace quorin::common::cloud {

class DeliveryQueue {
public:
    using Deliver = std::function<void(const platform::Message&)>;
    // Asks the toolkit for one turn on the UI thread, which then calls takeTurn(); false when
    // the toolkit refused (its own queue full), and the next accept asks again. Called with the
    // queue's lock held: it must not call back into the queue.
    using RequestTurn = std::function<bool()>;

    // Turns are asked for from open() on.
    DeliveryQueue(Deliver deliver, RequestTurn requestTurn)
        : deliver_(std::move(deliver)), requestTurn_(std::move(requestTurn)) {}

    bool accept(platform::Message message) noexcept {
        try {
            const std::lock_guard lock(mutex_);
            if (closed_) {
                return false;
            }
            queue_.push_back(std::move(message));
            requestTurnLocked();
            return true;
        } catch (...) {
            return false;  // out of memory: dropped, as a post to a gone window
        }
    }
    // On the UI thread, once the toolkit can give turns: messages accepted before go out too.
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        requestTurnLocked();
    }
    // On the UI thread, in a turn: delivers the oldest message, if any. A turn that comes while a
    // delivery runs (a toolkit that gives one twice) delivers nothing.
    void takeTurn() {
        platform::Message message;
        {
            const std::lock_guard lock(mutex_);
            if (delivering_) {
                return;
            }
            turnPending_ = false;
            if (closed_ || queue_.empty()) {
                return;
            }
            message = std::move(queue_.front());
            queue_.pop_front();
            delivering_ = true;
        }
        // Without the lock: the worker goes on posting meanwhile.
        struct Delivered {
            DeliveryQueue& queue;
            ~Delivered() {
                const std::lock_guard lock(queue.mutex_);
                queue.delivering_ = false;
                queue.requestTurnLocked();
            }
        } delivered{*this};
        deliver_(message);
    }
    // On the UI thread, before what `deliver` uses goes.
    void close() {
        std::deque<platform::Message> dropped;
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(queue_);
        }
        // Freed outside the lock: a question's broken promise wakes its asker.
    }

private:
    void requestTurnLocked() {
        if (open_ && !closed_ && !turnPending_ && !delivering_ && !queue_.empty()) {
            turnPending_ = requestTurn_();
        }
    }

    Deliver deliver_;
    RequestTurn requestTurn_;
    std::mutex mutex_;
    bool open_ = false;
    bool closed_ = false;
    bool turnPending_ = false;
    bool delivering_ = false;
    std::deque<platform::Message> queue_;
};

}  // namespace quorin::common::cloud
