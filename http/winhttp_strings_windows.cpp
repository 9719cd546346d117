/*
 * Converts text between UTF-8 and WinHTTP's UTF-16 and frees WinHTTP-allocated strings with
 * GlobalFree. Each conversion first asks for the needed size, then converts into a string of
 * exactly that size.
 */
#include "http/winhttp_strings.h"

#include <windows.h>

namespace quorin::common::cloud {

void GlobalFreeDeleter::operator()(wchar_t* text) const {
    ::GlobalFree(text);
}

std::wstring wideFromUtf8(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    // A null buffer makes the call return the size needed; the explicit length means no terminator
    // is counted.
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, result.data(), size);
    return result;
}

std::string utf8FromWide(const wchar_t* text) {
    if (text == nullptr || *text == L'\0') {
        return {};
    }
    // A length of -1 counts the terminating NUL, so a size of 1 means empty text, and pop_back
    // later removes the NUL.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return {};
    }
    std::string result(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    result.pop_back();  // the terminating NUL
    return result;
}

}  // namespace quorin::common::cloud
