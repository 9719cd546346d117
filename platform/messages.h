#pragma once

// Posted window messages: how the worker thread talks to the window that shows its progress.
//
// A window is anything that accepts messages through `MessageTarget::accept`; the GUI queues them
// onto its UI thread, the terminal front end and the tests onto a `MessageQueue`. Senders hold a
// `WindowHandle`, a weak reference, so posting to a window that has gone away is a harmless drop.

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <variant>

namespace quorin::platform {

// Message numbers keep their Windows values so that logs and tests read the same everywhere.
inline constexpr unsigned kWmApp = 0x8000;

// A Yes/No question a worker thread puts to the user through the window (the message box of
// Windows). The window's thread answers through `answer`; a question that is dropped unanswered
// breaks the promise, which the asker reads as No.
struct Question {
    std::wstring text;
    std::wstring caption;
    std::promise<bool> answer;
};

// What a message carries besides its number and wParam: nothing, a fraction, a wide text or a
// question. The payload is owned by the message, so a message that is dropped anywhere frees it.
using Payload = std::variant<std::monostate, double, std::wstring, std::shared_ptr<Question>>;

// The message that carries a Question. Outside the range of the download messages.
inline constexpr unsigned kQuestionMessage = kWmApp + 0x100;

struct Message {
    unsigned id = 0;
    std::uintptr_t wParam = 0;
    Payload payload;

    bool hasText() const { return std::holds_alternative<std::wstring>(payload); }
    bool hasFraction() const { return std::holds_alternative<double>(payload); }
    bool hasQuestion() const { return std::holds_alternative<std::shared_ptr<Question>>(payload); }
    // Contract: only call when the payload holds that alternative.
    const std::wstring& text() const { return std::get<std::wstring>(payload); }
    double fraction() const { return std::get<double>(payload); }
    Question& question() const { return *std::get<std::shared_ptr<Question>>(payload); }
};

// A receiver of posted messages. `accept` is called on the sender's thread; it must be
// thread-safe and must not wait for the receiver to handle the message. Returning false means
// the window has been closed and the message was dropped.
class MessageTarget {
public:
    virtual ~MessageTarget() = default;
    virtual bool accept(Message message) noexcept = 0;
};

using WindowHandle = std::weak_ptr<MessageTarget>;

// Posts a message to `window`. Thread-safe, never blocks on the receiver. Returns false and drops
// the message (payload included) when there is no window or the window is gone.
bool postMessage(const WindowHandle& window, unsigned id, std::uintptr_t wParam,
                 Payload payload = {}) noexcept;

// Puts a Yes/No question to the user of `window` and blocks the calling (worker) thread until it
// is answered. True only for Yes; No when there is no window, the window is gone, or it goes away
// before answering. Must not be called on the window's own thread.
bool askYesNo(const WindowHandle& window, std::wstring text, std::wstring caption);

}  // namespace quorin::platform
