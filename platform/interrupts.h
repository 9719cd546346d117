#pragma once

// Ctrl-C and the requests to end the program, taken as a flag for the terminal front end
// instead of ending the process: SIGINT and SIGTERM on Linux; Ctrl-C, Ctrl-Break and the
// closing of the console window on Windows.

#include <functional>
#include <memory>

namespace quorin::platform {

// Takes the interrupts while it lives and puts back the handling it found. One at a time.
//
// Linux: the handlers do not restart reads, so that a read of the dialog thread returns at once
// (see startShieldedFromInterrupts). Windows: the system calls the handler on a thread of its
// own; Ctrl-C also ends a console line being read. When the console closes, the handler holds
// the process for a few seconds, since the system ends it when the handler returns: the program
// ends itself meanwhile, after its front end has seen the flag.
class InterruptWatch {
public:
    // Clears the flag.
    InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
    ~InterruptWatch();

    // An interrupt came since the watch began or since the last clear().
    bool interrupted() const;
    void clear();

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// Calls `start` so that the threads it makes leave interrupts to the thread that watches them:
// on Linux they begin with SIGINT and SIGTERM blocked, so that a signal reaches the dialog
// thread and interrupts what it waits for.
void startShieldedFromInterrupts(const std::function<void()>& start);

}  // namespace quorin::platform
