#pragma once

#include <functional>

namespace quorin::test {

// Polls `condition` every 10 ms until it holds; false if it still does not after a generous
// limit (a minute) that only guards against a hang.
bool eventually(const std::function<bool()>& condition);

}  // namespace quorin::test
