#include <cstdlib>

#include "tests/test_util/env_override.h"

namespace quorin::test {

// _putenv_s changes the process's environment block too, which GetEnvironmentVariableW reads.
void setEnvironmentVariable(const std::string& name, const std::string& value) {
    ::_putenv_s(name.c_str(), value.c_str());
}

// An empty value removes the variable.
void unsetEnvironmentVariable(const std::string& name) {
    ::_putenv_s(name.c_str(), "");
}

}  // namespace quorin::test
