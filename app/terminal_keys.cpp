#include "app/terminal_keys.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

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

SavedTerminalMode::SavedTerminalMode(int fd) : fd_(fd) {
    active_ = ::isatty(fd) == 1 && ::tcgetattr(fd, &saved_) == 0;
}

SavedTerminalMode::~SavedTerminalMode() {
    // TCSANOW: input typed meanwhile stays for whoever reads next.
    if (active_) {
        ::tcsetattr(fd_, TCSANOW, &saved_);
    }
}

bool SavedTerminalMode::apply(const termios& mode, bool discardTypeAhead) const {
    if (!active_ || ::tcsetattr(fd_, discardTypeAhead ? TCSAFLUSH : TCSANOW, &mode) != 0) {
        return false;
    }
    // TCSAFLUSH empties only what the line discipline holds. Keys the terminal has received but
    // not yet handed to it (a pseudo-terminal hands them over from a kernel worker) would come
    // after the switch and be taken as typed now; tcflush() empties both.
    if (discardTypeAhead) {
        ::tcflush(fd_, TCIFLUSH);
    }
    return true;
}

SingleKeyMode::SingleKeyMode(int fd) : saved_(fd) {
    termios mode = saved_.saved();
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // A read returns as soon as one byte is there; readPendingKey polls before reading.
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    saved_.apply(mode, false);
}

LineInputMode::LineInputMode(int fd) : saved_(fd) {
    termios mode = saved_.saved();
    mode.c_lflag |= ICANON | ECHO;
    saved_.apply(mode, true);
}

PendingKey readPendingKey(int fd, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    const auto waitMs = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0,
                                                                   std::numeric_limits<int>::max());
    const int ready = ::poll(&entry, 1, static_cast<int>(waitMs));
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
        return {};
    }
    if (ready < 0 || (entry.revents & POLLNVAL) != 0) {
        return {PendingKey::Status::Closed};
    }
    // POLLHUP and POLLERR come here too: the read tells end of input from a byte still queued.
    char key = 0;
    const ssize_t got = ::read(fd, &key, 1);
    if (got == 1) {
        return {PendingKey::Status::Key, key};
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return {};
    }
    return {PendingKey::Status::Closed};
}

}  // namespace quorin::common::cloud
