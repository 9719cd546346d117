#pragma once

// Windows' error codes as the rest of the program compares and shows them. The codes callers
// test for (a name that exists, is missing, is refused...) become the portable std::errc ones;
// the others keep the system's own number and text.

#include <system_error>

namespace quorin::platform {

std::error_code windowsError(unsigned long code);
// The calling thread's last error (GetLastError).
std::error_code lastWindowsError();

}  // namespace quorin::platform
