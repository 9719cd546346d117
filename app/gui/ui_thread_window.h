#pragma once

// The window the download worker posts to, for the GUI: the delivery rules of DeliveryQueue, with
// a turn on the UI thread (the thread running GLib's default main context) being an idle callback.

#include <memory>
#include <utility>

#include "app/delivery_queue.h"
#include "platform/messages.h"

namespace quorin::common::cloud::gui {

class UiThreadWindow final : public platform::MessageTarget,
                             public std::enable_shared_from_this<UiThreadWindow> {
public:
    using Deliver = DeliveryQueue::Deliver;

    static std::shared_ptr<UiThreadWindow> create(Deliver deliver);

    bool accept(platform::Message message) noexcept override {
        return queue_.accept(std::move(message));
    }
    // On the UI thread, before what `deliver` uses goes.
    void close() { queue_.close(); }

private:
    explicit UiThreadWindow(Deliver deliver);
    bool requestTurn();

    DeliveryQueue queue_;
};

}  // namespace quorin::common::cloud::gui
