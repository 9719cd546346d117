/*
 * Builds UiThreadWindow. Its DeliveryQueue asks for a turn by posting kDeliverMessage to the
 * attached window, and attach stores that window before opening the queue.
 */
#include "app/win32/ui_thread_window.h"

#include <utility>

namespace quorin::common::cloud::win32 {

std::shared_ptr<UiThreadWindow> UiThreadWindow::create(Deliver deliver) {
    // The constructor is private, so the shared_ptr is made from new rather than make_shared.
    return std::shared_ptr<UiThreadWindow>(new UiThreadWindow(std::move(deliver)));
}

UiThreadWindow::UiThreadWindow(Deliver deliver)
    : queue_(std::move(deliver), [this] { return requestTurn(); }) {}

void UiThreadWindow::attach(HWND window) {
    window_ = window;
    queue_.open();
}

}  // namespace quorin::common::cloud::win32
