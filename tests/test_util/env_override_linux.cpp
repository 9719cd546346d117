/*
 * Changes the process environment through POSIX setenv and unsetenv.
 */
#include <cstdlib>

#include "tests/test_util/env_override.h"

namespace quorin::test {

// Overwrite flag 1 replaces any existing value.
void setEnvironmentVariable(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetEnvironmentVariable(const std::string& name) {
    ::unsetenv(name.c_str());
}

}  // namespace quorin::test
