#pragma once

// A stdio stream that appends to a file named in UTF-8.

#include <cstdio>
#include <string>

namespace quorin::platform {

// As fopen(name, "a"); null (errno set) when the file cannot be opened. On Windows the name is
// handed to the system as UTF-16, so that it may hold any character.
std::FILE* openForAppending(const std::string& utf8Name);

}  // namespace quorin::platform
