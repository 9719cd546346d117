/*
 * Each send queues behind the ones before it: it starts at now or at free_, whichever is later,
 * and pushes free_ further on.
 */
#include "link_clock.h"

#include <algorithm>

namespace quorin::bench::relay {

LinkClock::LinkClock(double bitsPerSecond)
    : nanosecondsPerByte_(bitsPerSecond > 0 ? 8e9 / bitsPerSecond : 0) {}

Clock::time_point LinkClock::send(std::size_t bytes, Clock::time_point now) {
    if (nanosecondsPerByte_ == 0) {
        return now;
    }
    const auto start = std::max(now, free_);
    // At 8 Mbit/s a byte takes 1000 ns, so 1000 bytes sent on an idle link leave it 1 ms after
    // now.
    free_ = start + std::chrono::nanoseconds(
                        static_cast<std::int64_t>(static_cast<double>(bytes) * nanosecondsPerByte_));
    return free_;
}

Clock::duration LinkClock::backlog(Clock::time_point now) const {
    return free_ > now ? free_ - now : Clock::duration::zero();
}

}  // namespace quorin::bench::relay
