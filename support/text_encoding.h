#pragma once

// Conversions between the program's two text forms and the user's narrow character set.
//
// Narrow strings hold UTF-8. Wide strings hold one code point per wchar_t (UTF-32 on Linux).
// The one rule for bad input, in every direction: the text is cut at its first NUL, and each
// invalid sequence (a malformed or truncated UTF-8 sequence, a surrogate or out-of-range code
// point) becomes U+FFFD; characters the user's character set lacks become "?".

#include <string>

namespace quorin::common::cloud {

std::wstring utf8ToWide(std::string text);
std::string wideToUtf8(std::wstring text);
// Into the character set of the user's locale (the "ANSI code page").
std::string wideToAnsi(std::wstring text);
std::string utf8ToAnsi(std::string text);
// From the user's character set; bytes that are no character there become U+FFFD.
std::wstring ansiToWide(std::string text);

}  // namespace quorin::common::cloud
