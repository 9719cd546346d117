#include "platform/utf16_windows.h"

#include <windows.h>

#include <algorithm>
#include <climits>

namespace quorin::platform {

std::wstring utf8ToUtf16(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    // Without MB_ERR_INVALID_CHARS an invalid sequence becomes U+FFFD.
    const int size = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX / 2));
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), units);
    return wide;
}

std::string utf16ToUtf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX / 4));
    const int bytes =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), bytes, nullptr, nullptr);
    return narrow;
}

}  // namespace quorin::platform
