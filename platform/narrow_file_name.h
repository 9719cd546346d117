#pragma once

// Libraries that open files through the C library's narrow functions (libcurl's CA file, built
// without Unicode on Windows) take a name in the system's narrow encoding, which on Windows is
// the ANSI code page and not the program's UTF-8.

#include <filesystem>
#include <string>

namespace quorin::platform {

// The name under which the C library's narrow functions open `path`: its bytes on Linux; on
// Windows the path in the ANSI code page, or its short (8.3) form where the code page lacks one
// of its characters. Empty when there is no such name (no short name for a path that needs one,
// as on a volume that keeps none).
std::string narrowFileName(const std::filesystem::path& path);

}  // namespace quorin::platform
