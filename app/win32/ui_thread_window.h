#pragma once

// The window the download worker posts to, for the Windows dialogs: the delivery rules of
// DeliveryQueue, with a turn on the UI thread (the thread of the dialog it is attached to) being a
// window message posted to that dialog.

#include <windows.h>

#include <memory>
#include <utility>

#include "app/delivery_queue.h"
#include "platform/messages.h"

namespace quorin::common::cloud::win32 {

class UiThreadWindow final : public platform::MessageTarget,
                             public std::enable_shared_from_this<UiThreadWindow> {
public:
    using Deliver = DeliveryQueue::Deliver;

    // What the attached window's procedure passes to deliverNext(). Above the download messages
    // and the question.
    static constexpr UINT kDeliverMessage = WM_APP + 0x200;

    static std::shared_ptr<UiThreadWindow> create(Deliver deliver);

    bool accept(platform::Message message) noexcept override {
        return queue_.accept(std::move(message));
    }
    // On the UI thread, once the window exists: messages go to it from now on, those accepted
    // before included.
    void attach(HWND window);
    // On the UI thread, from the window's procedure on kDeliverMessage.
    void deliverNext() { queue_.takeTurn(); }
    // On the UI thread, before what `deliver` uses goes.
    void close() { queue_.close(); }

private:
    explicit UiThreadWindow(Deliver deliver);
    // A full message queue refuses the post.
    bool requestTurn() { return ::PostMessageW(window_, kDeliverMessage, 0, 0) != 0; }

    // Set before the queue opens, read only after (under the queue's lock).
    HWND window_ = nullptr;
    DeliveryQueue queue_;
};

}  // namespace quorin::common::cloud::win32
