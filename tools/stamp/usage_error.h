#pragma once

// A wrong command line or value: the tool says why, shows its usage and exits with 2.

#include <stdexcept>

namespace quorin::stamp {

class UsageError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace quorin::stamp
