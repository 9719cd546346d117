// The console control handler of InterruptWatch, called as the system would call it (on a thread
// of its own) and checked in the process's list of handlers; no console is needed.

#include <gtest/gtest.h>
#include <windows.h>

#include <stdexcept>
#include <thread>

#include "platform/console_windows.h"
#include "platform/interrupts.h"

namespace quorin::platform {
namespace {

TEST(ControlAction, InterruptsOnTheKeysAndHoldsWhileTheConsoleCloses) {
    const std::pair<DWORD, ControlAction> cases[] = {
        {CTRL_C_EVENT, ControlAction::Interrupt},
        {CTRL_BREAK_EVENT, ControlAction::Interrupt},
        {CTRL_CLOSE_EVENT, ControlAction::InterruptAndHold},
        {CTRL_LOGOFF_EVENT, ControlAction::InterruptAndHold},
        {CTRL_SHUTDOWN_EVENT, ControlAction::InterruptAndHold},
        {3, ControlAction::Pass},
        {99, ControlAction::Pass},
    };
    for (const auto& [event, expected] : cases) {
        EXPECT_EQ(controlAction(event), expected) << event;
    }
}

// As the system calls it: on a thread of its own.
BOOL deliver(DWORD event) {
    BOOL handled = FALSE;
    std::thread([&] { handled = onConsoleControl(event); }).join();
    return handled;
}

TEST(InterruptWatch, CtrlCAndCtrlBreakSetTheFlagUntilCleared) {
    InterruptWatch watch;
    EXPECT_FALSE(watch.interrupted());
    EXPECT_TRUE(deliver(CTRL_C_EVENT));
    EXPECT_TRUE(watch.interrupted());
    watch.clear();
    EXPECT_FALSE(watch.interrupted());
    EXPECT_TRUE(deliver(CTRL_BREAK_EVENT));
    EXPECT_TRUE(watch.interrupted());
    watch.clear();
    // Not ours: passed on to the next handler, and no interrupt.
    EXPECT_FALSE(deliver(99));
    EXPECT_FALSE(watch.interrupted());
}

TEST(InterruptWatch, ANewWatchStartsWithoutAnInterrupt) {
    {
        const InterruptWatch first;
        ASSERT_TRUE(deliver(CTRL_C_EVENT));
        ASSERT_TRUE(first.interrupted());
    }
    const InterruptWatch second;
    EXPECT_FALSE(second.interrupted());
}

// Taking a handler out of the process's list fails when it is not in it.
TEST(InterruptWatch, ItsHandlerIsInstalledOnlyWhileItLives) {
    {
        const InterruptWatch watch;
        ASSERT_TRUE(::SetConsoleCtrlHandler(onConsoleControl, FALSE));
        ASSERT_TRUE(::SetConsoleCtrlHandler(onConsoleControl, TRUE));
    }
    EXPECT_FALSE(::SetConsoleCtrlHandler(onConsoleControl, FALSE));
}

TEST(StartShieldedFromInterrupts, StartsAndPassesFailuresOn) {
    int started = 0;
    startShieldedFromInterrupts([&] { ++started; });
    EXPECT_EQ(started, 1);
    EXPECT_THROW(startShieldedFromInterrupts([] { throw std::runtime_error("refused"); }),
                 std::runtime_error);
}

}  // namespace
}  // namespace quorin::platform
