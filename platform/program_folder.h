#pragma once

#include <filesystem>

namespace quorin::platform {

// The folder of the running executable, read from /proc/self/exe on Linux and from the module's
// file name on Windows; empty when it cannot be read.
std::filesystem::path programFolder();

}  // namespace quorin::platform
