#pragma once

// Narrow text in this program is UTF-8: names from the service's listings, zip entry names,
// messages, settings and command lines. A path becomes text, and text a path, only through these
// two. std::filesystem would read and write a narrow string in the ANSI code page on Windows
// (MinGW's C library conversion), which loses every character outside it; on Linux a path is
// bytes, and a name that is no valid UTF-8 comes through them unchanged.

#include <filesystem>
#include <string>
#include <string_view>

namespace quorin::platform {

// The path named by the UTF-8 `text`. On Windows a sequence that is no UTF-8 throws
// std::filesystem::filesystem_error (illegal byte sequence): no file gets a guessed name.
std::filesystem::path pathFromUtf8(std::string_view text);

// The path's name as UTF-8. On Windows a lone surrogate, which no UTF-8 can hold, throws
// std::filesystem::filesystem_error.
std::string utf8Of(const std::filesystem::path& path);

}  // namespace quorin::platform
