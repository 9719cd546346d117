/*
 * Turns the terminal's single keys into dialog commands: readPendingKey waits a bounded time for
 * one byte, and commandForKey maps that byte to the action button or Exit, in either case.
 */
#include "app/terminal_keys.h"

namespace quorin::common::cloud {

KeyCommand commandForKey(char key) {
    switch (key) {
        case kActionKey:
        case 'P':
            return KeyCommand::Action;
        case kExitKey:
        case 'Q':
            return KeyCommand::Exit;
        default:
            return KeyCommand::None;
    }
}

PendingKey readPendingKey(int fd, std::chrono::milliseconds timeout) {
    switch (platform::waitForInput(fd, timeout)) {
        case platform::InputWait::Ready:
            break;
        case platform::InputWait::Nothing:
        // An interrupted wait gives NoKey rather than Closed, so the caller can simply ask again.
        case platform::InputWait::Interrupted:
            return {};
        case platform::InputWait::Closed:
            return {PendingKey::Status::Closed};
    }
    const platform::InputByte got = platform::readInputByte(fd);
    switch (got.status) {
        case platform::InputByte::Status::Byte:
            return {PendingKey::Status::Key, got.byte};
        case platform::InputByte::Status::Interrupted:
            return {};
        // End of input and a failed read both give Closed, so that a loop stops asking.
        case platform::InputByte::Status::End:
        case platform::InputByte::Status::Failed:
            break;
    }
    return {PendingKey::Status::Closed};
}

}  // namespace quorin::common::cloud
