/*
 * Polls a condition on the steady clock, which clock adjustments do not move, until it holds or
 * sixty seconds pass.
 */
#include "tests/test_util/eventually.h"

#include <chrono>
#include <thread>

namespace quorin::test {

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace quorin::test
