#pragma once

// Giving memory back to the system once a load is over. Under load every connection's TLS and
// HTTP buffers come and go through malloc, whose arenas keep what is freed for the next load:
// after a thousand clients the service held some 230 MiB it no longer used, until it ended.
// Trimming on every free would cost the busy service; trimming once the load has ebbed costs
// nothing noticeable.

#include <cstdint>

namespace quorin::service {

// Tells from a count of what the service did (connections accepted and responses sent, which
// only grows) when a load has ebbed: what was done since the previous look is at most a quarter
// of the busiest stretch between two looks since the load began. A trickle such as a load
// balancer's health checks never counts as a load of its own, and a steady load never ebbs.
class QuietWatch {
  public:
    // Called at even intervals; true when the load has ebbed since the last true (the tail of a
    // load may ebb once more, a look later).
    bool wentQuiet(std::uint64_t activity);

  private:
    std::uint64_t last_ = 0;
    std::uint64_t busiest_ = 0;
};

// Hands the free memory of every malloc arena back to the system.
void releaseFreeMemory();

}  // namespace quorin::service
