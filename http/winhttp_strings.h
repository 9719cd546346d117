#pragma once

// Text as WinHTTP hands it over (Windows only): UTF-16 strings, some of them allocated for the
// caller and freed with GlobalFree.

#include <memory>
#include <string>

namespace quorin::common::cloud {

struct GlobalFreeDeleter {
    void operator()(wchar_t* text) const;
};
// A string WinHTTP allocated for its caller; null stays null.
using WinHttpString = std::unique_ptr<wchar_t, GlobalFreeDeleter>;

// UTF-16 from UTF-8 and back; null and empty give empty, invalid sequences become U+FFFD.
std::wstring wideFromUtf8(const std::string& text);
std::string utf8FromWide(const wchar_t* text);

}  // namespace quorin::common::cloud
