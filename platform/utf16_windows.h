#pragma once

// Windows only: the program's UTF-8 text and the system's UTF-16 into each other.

#include <string>
#include <string_view>

namespace quorin::platform {

// Each invalid sequence or lone surrogate becomes U+FFFD.
std::wstring utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::wstring_view text);

}  // namespace quorin::platform
