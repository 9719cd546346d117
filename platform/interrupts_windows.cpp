#include "platform/interrupts.h"

#include <windows.h>

#include <atomic>

#include "platform/console_windows.h"

namespace quorin::platform {
namespace {

std::atomic<bool> interruptedFlag{false};

// The system ends the process 5 seconds after a close event at the latest; the program needs
// well under that to stop its front end, clean up and end itself.
constexpr DWORD kCloseHoldMs = 4500;

}  // namespace

bool interruptRequested() {
    return interruptedFlag.load();
}

ControlAction controlAction(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            return ControlAction::Interrupt;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            return ControlAction::InterruptAndHold;
        default:
            return ControlAction::Pass;
    }
}

BOOL WINAPI onConsoleControl(DWORD event) {
    const ControlAction action = controlAction(event);
    if (action == ControlAction::Pass) {
        return FALSE;
    }
    interruptedFlag.store(true);
    // The dialog thread may be waiting for a line; a signal would end that wait on Linux.
    endConsoleLineRead();
    if (action == ControlAction::InterruptAndHold) {
        // Ended early by the program's own exit, which ends this thread with it.
        ::Sleep(kCloseHoldMs);
    }
    return TRUE;
}

// Nothing to save: the handler is added to the process's list and taken out again.
struct InterruptWatch::Saved {};

InterruptWatch::InterruptWatch() {
    interruptedFlag.store(false);
    ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

InterruptWatch::~InterruptWatch() {
    ::SetConsoleCtrlHandler(onConsoleControl, FALSE);
}

bool InterruptWatch::interrupted() const {
    return interruptedFlag.load();
}

void InterruptWatch::clear() {
    interruptedFlag.store(false);
}

void startShieldedFromInterrupts(const std::function<void()>& start) {
    // The control handler has a thread of its own: no thread of ours is ever picked for it.
    start();
}

}  // namespace quorin::platform
