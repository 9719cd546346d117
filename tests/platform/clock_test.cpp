/*
 * Checks the platform clock: localTimeOfDay must give the time as HH:MM:SS on a 24-hour clock, and
 * tickCount must advance in milliseconds.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace quorin::platform {
namespace {

TEST(LocalTimeOfDay, IsHoursMinutesAndSecondsOnA24HourClock) {
    const std::optional<std::string> time = localTimeOfDay();
    ASSERT_TRUE(time.has_value());
    EXPECT_TRUE(std::regex_match(*time, std::regex("([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]")))
        << *time;
}

TEST(TickCount, CountsMillisecondsForward) {
    const std::uint32_t first = tickCount();
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(30)) {
    }
    // Unsigned subtraction gives the right difference even if the counter wraps between reads:
    // 0x10 - 0xFFFFFFF0 is 0x20, or 32.
    const std::uint32_t elapsed = tickCount() - first;  // wraps like the caller's arithmetic
    // After a 30 ms busy wait, 29 allows for rounding. The 5000 ceiling catches a counter in the
    // wrong unit.
    EXPECT_GE(elapsed, 29u);
    EXPECT_LT(elapsed, 5000u);
}

}  // namespace
}  // namespace quorin::platform
