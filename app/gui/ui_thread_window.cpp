#include "app/gui/ui_thread_window.h"

#include <utility>

namespace quorin::common::cloud::gui {

std::shared_ptr<UiThreadWindow> UiThreadWindow::create(wxEvtHandler& owner, Deliver deliver) {
    return std::shared_ptr<UiThreadWindow>(new UiThreadWindow(owner, std::move(deliver)));
}

UiThreadWindow::UiThreadWindow(wxEvtHandler& owner, Deliver deliver)
    : owner_(&owner), deliver_(std::move(deliver)) {}

bool UiThreadWindow::accept(platform::Message message) noexcept {
    try {
        const std::lock_guard lock(mutex_);
        if (owner_ == nullptr) {
            return false;
        }
        // The queued call keeps this object alive, so it can still see whether the window was
        // closed in between; CallAfter is wxWidgets' thread-safe way onto the UI thread.
        owner_->CallAfter([self = shared_from_this(), message = std::move(message)] {
            self->handOver(message);
        });
        return true;
    } catch (...) {
        return false;  // out of memory: dropped, as a post to a gone window
    }
}

void UiThreadWindow::handOver(const platform::Message& message) {
    {
        const std::lock_guard lock(mutex_);
        if (owner_ == nullptr) {
            return;
        }
    }
    deliver_(message);
}

void UiThreadWindow::close() {
    const std::lock_guard lock(mutex_);
    owner_ = nullptr;
}

}  // namespace quorin::common::cloud::gui
