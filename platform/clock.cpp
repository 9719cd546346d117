/*
 * Derives a millisecond tick from the steady clock, whose time only moves forward.
 */
#include "platform/clock.h"

#include <chrono>

namespace quorin::platform {

std::uint32_t tickCount() {
    const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count();
    // Only the low 32 bits are kept, so the count wraps around.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

}  // namespace quorin::platform
