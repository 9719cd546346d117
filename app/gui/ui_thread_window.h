#pragma once

// The window the download worker posts to, for the GUI: each accepted message is handed to
// `deliver` on the UI thread (the thread running GLib's default main context), one per turn of
// the loop, in the order posted. A delivery that runs a dialog of its own is not interrupted by
// the next message. A worker may post from any thread at any time; once close() has returned, no
// message reaches `deliver` any more, and messages still queued are dropped (a dropped question
// reads as No to its asker).

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/messages.h"

namespace quorin::common::cloud::gui {

class UiThreadWindow final : public platform::MessageTarget,
                             public std::enable_shared_from_this<UiThreadWindow> {
public:
    using Deliver = std::function<void(const platform::Message&)>;

    static std::shared_ptr<UiThreadWindow> create(Deliver deliver);

    bool accept(platform::Message message) noexcept override;
    // On the UI thread, before what `deliver` uses goes.
    void close();

private:
    explicit UiThreadWindow(Deliver deliver);
    // On the UI thread: delivers the oldest message; true while more wait.
    bool deliverNext();

    std::mutex mutex_;
    bool closed_ = false;
    bool scheduled_ = false;
    std::deque<platform::Message> queue_;
    Deliver deliver_;
};

}  // namespace quorin::common::cloud::gui
