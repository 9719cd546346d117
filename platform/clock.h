#pragma once

// Time services: a monotonic millisecond tick (what GetTickCount is on Windows) and the local
// time of day as "HH:MM:SS".

#include <cstdint>
#include <optional>
#include <string>

namespace quorin::platform {

// Milliseconds since an arbitrary fixed point; never goes backwards, wraps like a 32-bit count.
std::uint32_t tickCount();

// The current local time of day, 24-hour clock, "HH:MM:SS"; nullopt when the system cannot
// convert the calendar time.
std::optional<std::string> localTimeOfDay();

}  // namespace quorin::platform
