#include "app/win32/ui_thread_window.h"

#include <utility>

namespace quorin::common::cloud::win32 {

std::shared_ptr<UiThreadWindow> UiThreadWindow::create(Deliver deliver) {
    return std::shared_ptr<UiThreadWindow>(new UiThreadWindow(std::move(deliver)));
}

UiThreadWindow::UiThreadWindow(Deliver deliver) : deliver_(std::move(deliver)) {}

bool UiThreadWindow::accept(platform::Message message) noexcept {
    try {
        const std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        queue_.push_back(std::move(message));
        scheduleLocked();
        return true;
    } catch (...) {
        return false;  // out of memory: dropped, as a post to a gone window
    }
}

void UiThreadWindow::attach(HWND window) {
    const std::lock_guard lock(mutex_);
    window_ = window;
    scheduleLocked();
}

void UiThreadWindow::scheduleLocked() {
    if (scheduled_ || delivering_ || closed_ || window_ == nullptr || queue_.empty()) {
        return;
    }
    // A full message queue refuses the post: the next accept tries again.
    scheduled_ = ::PostMessageW(window_, kDeliverMessage, 0, 0) != 0;
}

void UiThreadWindow::deliverNext() {
    platform::Message message;
    {
        const std::lock_guard lock(mutex_);
        scheduled_ = false;
        if (closed_ || queue_.empty()) {
            return;
        }
        message = std::move(queue_.front());
        queue_.pop_front();
        delivering_ = true;
    }
    // Without the lock: the worker goes on posting meanwhile, and a dialog run from here
    // dispatches window messages, none of them ours until this delivery has returned.
    struct Delivered {
        UiThreadWindow& window;
        ~Delivered() {
            const std::lock_guard lock(window.mutex_);
            window.delivering_ = false;
            window.scheduleLocked();
        }
    } delivered{*this};
    deliver_(message);
}

void UiThreadWindow::close() {
    std::deque<platform::Message> dropped;
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        window_ = nullptr;
        dropped.swap(queue_);
    }
    // Freed outside the lock: a question's broken promise wakes its asker.
}

}  // namespace quorin::common::cloud::win32
