/*
 * Checks how encodeWide and decodeNarrow convert between wide text and named charsets. When
 * encoding, each character the charset lacks, and each lone surrogate, becomes one "?". When
 * decoding, bytes that form no character become U+FFFD. An unknown charset name still gives
 * output: non-ASCII becomes "?" one way and U+FFFD the other, while ASCII passes through.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "platform/charset.h"

namespace quorin::platform {
namespace {

struct EncodeCase {
    const wchar_t* text;
    const char* charset;
    std::string expected;
};

// The café/euro rows show the charset decides the output. ASCII loses both "é" and "€". ISO-8859-1
// keeps é as 0xE9 but has no euro. ISO-8859-15 puts the euro at 0xA4.
TEST(EncodeWide, ReplacesWhatTheCharsetLacksWithQuestionMark) {
    const EncodeCase cases[] = {
        {L"plain", "ANSI_X3.4-1968", "plain"},
        {L"caf\u00e9 \u20ac", "ANSI_X3.4-1968", "caf? ?"},
        {L"caf\u00e9 \u20ac", "ISO-8859-1", "caf\xe9 ?"},
        {L"caf\u00e9 \u20ac", "ISO-8859-15", "caf\xe9 \xa4"},
        {L"\U0001F600!", "UTF-8", "\xF0\x9F\x98\x80!"},
        {L"\u65e5\u672c", "EUC-JP", "\xC6\xFC\xCB\xDC"},
        {L"\u00e9x", "no-such-charset", "?x"},
        {L"", "UTF-8", ""},
        // One "?" for a character beyond U+FFFF, which is two units of UTF-16 on Windows.
        {L"\U0001F600x", "ISO-8859-1", "?x"},
        {L"\U0001F600x", "ANSI_X3.4-1968", "?x"},
        // No "best fit": a look-alike would be another text.
        {L"\u0101", "CP1252", "?"},
        {L"\u20ac", "CP1252", "\x80"},
        {L"\u65e5", "SHIFT_JIS", "\x93\xFA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeWide(c.text, c.charset), c.expected) << c.charset;
    }
}

// Every lone surrogate gives exactly one "?", in every charset. That holds for high and low ones,
// a low one right before a high one, and a high one at the very end.
TEST(EncodeWide, LoneSurrogatesBecomeQuestionMarks) {
    const std::wstring text{L'a', static_cast<wchar_t>(0xD800), L'b', static_cast<wchar_t>(0xDC00),
                            L'c', static_cast<wchar_t>(0xDBFF), L'x',
                            static_cast<wchar_t>(0xDE00), static_cast<wchar_t>(0xD83D)};
    for (const char* charset : {"UTF-8", "ISO-8859-1", "ANSI_X3.4-1968"}) {
        EXPECT_EQ(encodeWide(text, charset), "a?b?c?x??") << charset;
    }
}

// Each "é€" pair is 2 + 3 = 5 bytes of UTF-8, so 1000 pairs make 5000 bytes, far longer than any
// other case.
TEST(EncodeWide, LongTextCrossesBufferBoundaries) {
    std::wstring text;
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        text += L"\u00e9\u20ac";
        expected += "\xC3\xA9\xE2\x82\xAC";
    }
    EXPECT_EQ(encodeWide(text, "UTF-8"), expected);
}

// Bad input gives one U+FFFD per byte. The truncated "\xE2\x82" gives two, and the three-byte
// encoded surrogate gives three.
TEST(DecodeNarrow, DecodesAndReplacesBytesThatAreNoCharacter) {
    const std::tuple<std::string, const char*, std::wstring> cases[] = {
        {"caf\xe9", "ISO-8859-1", L"caf\u00e9"},
        {"caf\xC3\xA9", "UTF-8", L"caf\u00e9"},
        {"a\xFF" "b", "UTF-8", L"a\uFFFDb"},
        {"a\xC3", "UTF-8", L"a\uFFFD"},      // cut off at the end
        {"x\xe9", "ANSI_X3.4-1968", L"x\uFFFD"},
        {"x\xe9", "no-such-charset", L"x\uFFFD"},
        {std::string(3000, 'z'), "UTF-8", std::wstring(3000, L'z')},
        {"", "UTF-8", L""},
        {"\xF0\x9F\x98\x80", "UTF-8", L"\U0001F600"},
        {"\xE2\x82", "UTF-8", L"\uFFFD\uFFFD"},
        {"\xED\xA0\x80", "UTF-8", L"\uFFFD\uFFFD\uFFFD"},  // a surrogate is no character
        {"\x93\xFA", "SHIFT_JIS", L"\u65e5"},
        {"\x81 ", "SHIFT_JIS", L"\uFFFD "},                 // a lead byte without its partner
        {"\x80", "CP1252", L"\u20ac"},
    };
    for (const auto& [bytes, charset, expected] : cases) {
        EXPECT_EQ(decodeNarrow(bytes, charset), expected) << charset;
    }
}

}  // namespace
}  // namespace quorin::platform
