#pragma once

// The window the download worker posts to, for the GUI: each accepted message is handed to
// `deliver` on the UI thread through the owner's event queue (wxEvtHandler::CallAfter), in the
// order posted. A worker may post from any thread at any time; once close() has returned, no
// message reaches the owner any more, and messages still queued are dropped with the owner's
// queue (a dropped question reads as No to its asker).

#include <wx/event.h>

#include <functional>
#include <memory>
#include <mutex>

#include "platform/messages.h"

namespace quorin::common::cloud::gui {

class UiThreadWindow final : public platform::MessageTarget,
                             public std::enable_shared_from_this<UiThreadWindow> {
public:
    using Deliver = std::function<void(const platform::Message&)>;

    // `owner` must stay alive until close() has returned.
    static std::shared_ptr<UiThreadWindow> create(wxEvtHandler& owner, Deliver deliver);

    bool accept(platform::Message message) noexcept override;
    // Call on the UI thread before the owner goes.
    void close();

private:
    UiThreadWindow(wxEvtHandler& owner, Deliver deliver);
    // On the UI thread.
    void handOver(const platform::Message& message);

    std::mutex mutex_;
    wxEvtHandler* owner_;  // null once closed
    Deliver deliver_;
};

}  // namespace quorin::common::cloud::gui
