#pragma once

// The user's narrow character set: what the ANSI code page is on Windows.

#include <string>
#include <string_view>

namespace quorin::platform {

// The character set of the user's locale as the environment names it (LC_ALL, LC_CTYPE, LANG),
// read without touching the process's global locale. A locale that is not installed on the
// machine counts as the C locale, whose set is ASCII ("ANSI_X3.4-1968").
std::string userCharset();

// Encodes wide text (UTF-32) in `charset`; every character the set cannot hold, an invalid code
// point included, becomes "?". An unknown charset name yields ASCII with the same rule.
std::string encodeWide(std::wstring_view text, const std::string& charset);

// Decodes `text` from `charset` into wide text (UTF-32); each byte that does not start a valid
// character becomes U+FFFD. An unknown charset name is read as ASCII with the same rule.
std::wstring decodeNarrow(std::string_view text, const std::string& charset);

}  // namespace quorin::platform
