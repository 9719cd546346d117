#pragma once

// One direction of a customer's access link, shared by every connection through the relay:
// bytes leave it one after another at the capped rate (a token bucket that holds no burst), so
// connections share the rate as they share one line. Without a cap it costs nothing.

#include <chrono>
#include <cstddef>

namespace quorin::bench::relay {

using Clock = std::chrono::steady_clock;

class LinkClock {
public:
    // `bitsPerSecond` 0: no cap.
    explicit LinkClock(double bitsPerSecond);

    // When `bytes` handed to the link at `now` have left it, behind what was handed before.
    Clock::time_point send(std::size_t bytes, Clock::time_point now);

    // How long what the link already holds takes to leave it, from `now`.
    Clock::duration backlog(Clock::time_point now) const;

private:
    double nanosecondsPerByte_;
    Clock::time_point free_{};
};

}  // namespace quorin::bench::relay
