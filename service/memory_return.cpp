#include "service/memory_return.h"

#include <malloc.h>

#include <algorithm>

namespace quorin::service {
namespace {

// How much busier than now the busiest stretch must have been for the load to count as over.
constexpr std::uint64_t kEbbFactor = 4;

}  // namespace

bool QuietWatch::wentQuiet(std::uint64_t activity) {
    const std::uint64_t done = activity - last_;
    last_ = activity;
    if (busiest_ > 0 && done * kEbbFactor <= busiest_) {
        busiest_ = done;
        return true;
    }
    busiest_ = std::max(busiest_, done);
    return false;
}

void releaseFreeMemory() {
    // Unlike the automatic trim, which only gives back the top of the main heap, this also
    // returns the free pages inside every arena, where almost all of it sits.
    ::malloc_trim(0);
}

}  // namespace quorin::service
