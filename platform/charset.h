#pragma once

// The user's narrow character set: what the ANSI code page is on Windows.
//
// Wide text is UTF-32 on Linux and UTF-16 on Windows, where a character above U+FFFF is a pair of
// surrogates; what counts as one character below follows from that.

#include <string>
#include <string_view>

namespace quorin::platform {

// On Linux the character set of the user's locale as the environment names it (LC_ALL, LC_CTYPE,
// LANG), read without touching the process's global locale; a locale that is not installed on the
// machine counts as the C locale, whose set is ASCII ("ANSI_X3.4-1968"). On Windows the ANSI code
// page, named "CP<number>" ("CP1252"), or "UTF-8" where the system uses UTF-8 as that page.
std::string userCharset();

// Encodes wide text in `charset`; every character the set cannot hold, an invalid code point (a
// lone surrogate; on Linux also a value above U+10FFFF) included, becomes one "?". An unknown
// charset name yields ASCII with the same rule. On Windows a name is known when it is
// "CP<number>" or "windows-<number>" of a code page the system has, or a usual name of a set
// Windows has a code page for ("UTF-8", "ISO-8859-<n>", "EUC-JP", "Shift_JIS", "GBK", "Big5"...).
std::string encodeWide(std::wstring_view text, const std::string& charset);

// Decodes `text` from `charset` into wide text; each byte that does not start a valid character
// becomes U+FFFD. An unknown charset name is read as ASCII with the same rule.
std::wstring decodeNarrow(std::string_view text, const std::string& charset);

}  // namespace quorin::platform
