#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/charset.h"

namespace quorin::platform {
namespace {

TEST(UserCharset, IsTheAnsiCodePageByAName) {
    const UINT codePage = ::GetACP();
    EXPECT_EQ(userCharset(), codePage == CP_UTF8 ? "UTF-8" : "CP" + std::to_string(codePage));
    // The name must be one the conversions know, or every character beyond ASCII would be lost:
    // each byte above ASCII that the code page reads as a character on its own must come back.
    std::string bytes;
    std::wstring text;
    for (int value = 0x80; value <= 0xFF; ++value) {
        const char byte = static_cast<char>(value);
        wchar_t character = 0;
        if (::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, &byte, 1, &character, 1) == 1) {
            bytes.push_back(byte);
            text.push_back(character);
        }
    }
    if (bytes.empty()) {
        GTEST_SKIP() << "the code page " << codePage
                     << " has no characters of one byte above ASCII";
    }
    EXPECT_EQ(encodeWide(text, userCharset()), bytes);
    EXPECT_EQ(decodeNarrow(bytes, userCharset()), text);
}

TEST(EncodeWide, KnowsTheUsualSpellingsOfANameButNoCodePageWindowsLacks) {
    const struct {
        const char* charset;
        std::string expected;
    } cases[] = {
        {"utf8", "\xC3\xA9\xE2\x82\xAC"},     {"cp1252", "\xE9\x80"},
        {"windows-1252", "\xE9\x80"},        {"ISO8859-15", "\xE9\xA4"},
        {"iso_8859_1", "\xE9?"},             {"CP99999", "??"},
        {"ISO-8859-99", "??"},               {"CP", "??"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeWide(L"\u00e9\u20ac", c.charset), c.expected) << c.charset;
    }
}

TEST(DecodeNarrow, GivesSurrogatePairsForCharactersBeyondTheBasicPlane) {
    const std::wstring decoded = decodeNarrow("\xF0\x9F\x98\x80", "UTF-8");
    EXPECT_EQ(decoded, (std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}));
}

}  // namespace
}  // namespace quorin::platform
