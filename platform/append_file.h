#pragma once

// A stdio stream that appends to a file named in UTF-8.

#include <cstdio>
#include <string>

namespace quorin::platform {

// As fopen(name, "a") on Linux; null (errno set) when the file cannot be opened. On Windows the
// name is handed to the system as UTF-16, so that it may hold any character, and what is written
// arrives unchanged, as on Linux (no carriage return is added before a line feed).
std::FILE* openForAppending(const std::string& utf8Name);

}  // namespace quorin::platform
