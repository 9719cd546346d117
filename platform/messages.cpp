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

}  // namespace quorin::platform
