#include "platform/console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>

#include "platform/file_descriptor.h"

namespace quorin::platform {

bool isConsole(int fd) {
    return ::isatty(fd) == 1;
}

bool writeToConsole(int fd, std::string_view bytes) {
    return writeAll(fd, bytes);
}

std::optional<std::size_t> consoleColumns(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return std::nullopt;
}

void keepRunningWhenOutputCloses() {
    std::signal(SIGPIPE, SIG_IGN);
}

void useConsoleForStandardStreams() {}

InputWait waitForInput(int fd, std::chrono::milliseconds timeout) {
    if (fd < 0) {
        return InputWait::Closed;  // poll() would wait on it for ever
    }
    pollfd entry{fd, POLLIN, 0};
    const auto waitMs = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0,
                                                                   std::numeric_limits<int>::max());
    const int ready = ::poll(&entry, 1, static_cast<int>(waitMs));
    if (ready == 0) {
        return InputWait::Nothing;
    }
    if (ready < 0) {
        return errno == EINTR ? InputWait::Interrupted : InputWait::Closed;
    }
    // POLLHUP and POLLERR count as ready: the read tells the end of input from a byte still
    // queued.
    return (entry.revents & POLLNVAL) != 0 ? InputWait::Closed : InputWait::Ready;
}

InputByte readInputByte(int fd) {
    char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got == 1) {
        return {InputByte::Status::Byte, byte};
    }
    if (got == 0) {
        return {InputByte::Status::End};
    }
    if (errno == EINTR || errno == EAGAIN) {
        return {InputByte::Status::Interrupted};
    }
    return {InputByte::Status::Failed};
}

struct ConsoleInputMode::Saved {
    int fd;
    termios mode;
};

ConsoleInputMode::ConsoleInputMode(int fd, KeysMode mode, bool discardTypeAhead) {
    termios found{};
    if (!isConsole(fd) || ::tcgetattr(fd, &found) != 0) {
        return;
    }
    saved_ = std::make_unique<Saved>(Saved{fd, found});
    termios wanted = found;
    if (mode == KeysMode::SingleKeys) {
        wanted.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        // A read returns as soon as one byte is there; callers wait before reading.
        wanted.c_cc[VMIN] = 1;
        wanted.c_cc[VTIME] = 0;
    } else {
        wanted.c_lflag |= ICANON | ECHO;
    }
    active_ = ::tcsetattr(fd, discardTypeAhead ? TCSAFLUSH : TCSANOW, &wanted) == 0;
    // TCSAFLUSH empties only what the line discipline holds. Keys the terminal has received but
    // not yet handed to it (a pseudo-terminal hands them over from a kernel worker) would come
    // after the switch and be taken as typed now; tcflush() empties both.
    if (active_ && discardTypeAhead) {
        ::tcflush(fd, TCIFLUSH);
    }
}

ConsoleInputMode::~ConsoleInputMode() {
    // TCSANOW: input typed meanwhile stays for whoever reads next.
    if (saved_) {
        ::tcsetattr(saved_->fd, TCSANOW, &saved_->mode);
    }
}

// A terminal takes the controls as it is: nothing to switch on, nothing to restore.
struct CursorControls::Saved {};

CursorControls::CursorControls(int fd) : active_(isConsole(fd)) {}

CursorControls::~CursorControls() = default;

}  // namespace quorin::platform
