#include "app/gui/ui_thread_window.h"

#include <glib.h>

#include <utility>

namespace quorin::common::cloud::gui {
namespace {

// The idle source keeps the window alive, so it can still see whether it was closed meanwhile.
using Keeper = std::shared_ptr<UiThreadWindow>;

}  // namespace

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
        if (!scheduled_) {
            // g_idle_add is GLib's thread-safe way onto the loop of the UI thread.
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer keeper) -> gboolean {
                    return (*static_cast<Keeper*>(keeper))->deliverNext() ? G_SOURCE_CONTINUE
                                                                          : G_SOURCE_REMOVE;
                },
                new Keeper(shared_from_this()), [](gpointer keeper) { delete static_cast<Keeper*>(keeper); });
            scheduled_ = true;
        }
        return true;
    } catch (...) {
        return false;  // out of memory: dropped, as a post to a gone window
    }
}

bool UiThreadWindow::deliverNext() {
    platform::Message message;
    {
        const std::lock_guard lock(mutex_);
        if (closed_ || queue_.empty()) {
            scheduled_ = false;
            return false;
        }
        message = std::move(queue_.front());
        queue_.pop_front();
    }
    deliver_(message);
    const std::lock_guard lock(mutex_);
    scheduled_ = !closed_ && !queue_.empty();
    return scheduled_;
}

void UiThreadWindow::close() {
    std::deque<platform::Message> dropped;
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(queue_);
    }
    // Freed outside the lock: a question's broken promise wakes its asker.
}

}  // namespace quorin::common::cloud::gui
