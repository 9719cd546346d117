#pragma once

// The window the download worker posts to, for the Windows dialogs: each accepted message is
// handed to `deliver` on the UI thread (the thread of the dialog it is attached to), through a
// window message posted to that dialog, one per message delivered, in the order accepted. The
// next window message is posted only when a delivery has returned, so a delivery that runs a
// dialog of its own (the proxy dialog, the question) is not interrupted by the next message,
// although that dialog's loop dispatches the window's messages. A worker may post from any
// thread at any time; once close() has returned, no message reaches `deliver` any more, and
// messages still queued are dropped (a dropped question reads as No to its asker).

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/messages.h"

namespace quorin::common::cloud::win32 {

class UiThreadWindow final : public platform::MessageTarget,
                             public std::enable_shared_from_this<UiThreadWindow> {
public:
    using Deliver = std::function<void(const platform::Message&)>;

    // What the attached window's procedure passes to deliverNext(). Above the download messages
    // and the question.
    static constexpr UINT kDeliverMessage = WM_APP + 0x200;

    static std::shared_ptr<UiThreadWindow> create(Deliver deliver);

    bool accept(platform::Message message) noexcept override;
    // On the UI thread, once the window exists: messages go to it from now on, those accepted
    // before included.
    void attach(HWND window);
    // On the UI thread, from the window's procedure on kDeliverMessage.
    void deliverNext();
    // On the UI thread, before what `deliver` uses goes.
    void close();

private:
    explicit UiThreadWindow(Deliver deliver);
    // With the lock held: posts the window message for the oldest one unless it is on its way.
    void scheduleLocked();

    std::mutex mutex_;
    HWND window_ = nullptr;
    bool closed_ = false;
    bool scheduled_ = false;
    bool delivering_ = false;
    std::deque<platform::Message> queue_;
    Deliver deliver_;
};

}  // namespace quorin::common::cloud::win32
