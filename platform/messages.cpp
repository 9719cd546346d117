/*
 * Posts through a weak window handle, and builds a blocking Yes/No question on top of posting by
 * pairing a promise carried in the message with a future kept by the asker.
 */
#include "platform/messages.h"

#include <utility>

namespace quorin::platform {

bool postMessage(const WindowHandle& window, unsigned id, std::uintptr_t wParam,
                 Payload payload) noexcept {
    const std::shared_ptr<MessageTarget> target = window.lock();
    if (!target) {
        return false;
    }
    return target->accept(Message{id, wParam, std::move(payload)});
}

bool askYesNo(const WindowHandle& window, std::wstring text, std::wstring caption) {
    auto question = std::make_shared<Question>();
    question->text = std::move(text);
    question->caption = std::move(caption);
    std::future<bool> answer = question->answer.get_future();
    // Only the message may own the question: when the window drops it, the promise breaks.
    if (!postMessage(window, kQuestionMessage, 0, std::move(question))) {
        return false;
    }
    try {
        // Blocks until the window's thread sets the answer; a promise broken by a dropped message
        // throws future_error, read as No.
        return answer.get();
    } catch (const std::future_error&) {
        return false;
    }
}

}  // namespace quorin::platform
