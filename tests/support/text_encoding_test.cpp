#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/charset.h"
#include "support/text_encoding.h"

namespace quorin::common::cloud {
namespace {

using namespace std::string_literals;

struct Utf8Case {
    std::string utf8;
    std::wstring wide;
};

TEST(Utf8ToWide, ConvertsAndReplacesInvalidSequences) {
    const Utf8Case cases[] = {
        {"", L""},
        {"\xC3\xA9", L"\u00e9"},
        {"\xF0\x9F\x98\x80", L"\U0001F600"},  // above U+FFFF: one wide character
        {"ab\0cd"s, L"ab"},                    // cut at the first NUL
        {"a\xFF"
         "b",
         L"a\uFFFDb"},                         // a byte that never starts a sequence
        {"a\xC3", L"a\uFFFD"},                 // truncated sequence at the end
        {"\xE2\x82x", L"\uFFFD\uFFFDx"},       // truncated in the middle: resynchronises
        {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate is not UTF-8
        {"\xC0\xAF", L"\uFFFD\uFFFD"},            // overlong form
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8ToWide(c.utf8), c.wide) << testing::PrintToString(c.utf8);
    }
}

TEST(WideToUtf8, ConvertsAndReplacesInvalidCodePoints) {
    std::vector<Utf8Case> cases = {
        {"", L""},
        {"\xC3\xA9", L"\u00e9"},
        {"\xF0\x9F\x98\x80", L"\U0001F600"},
        {"\xE4\xB8\x8B\xE8\xBC\x89", L"\u4e0b\u8f09"},
        {"ab", L"ab\0cd"s},
        {"x\xEF\xBF\xBDy", std::wstring{L'x', static_cast<wchar_t>(0xDC00), L'y'}},  // lone
        {"\xEF\xBF\xBDy", std::wstring{static_cast<wchar_t>(0xD83D), L'y'}},  // surrogate
    };
    if constexpr (sizeof(wchar_t) == 4) {  // beyond Unicode; 16 bits cannot hold it
        cases.push_back({"\xEF\xBF\xBD", std::wstring{static_cast<wchar_t>(0x110000)}});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(wideToUtf8(c.wide), c.utf8) << testing::PrintToString(c.utf8);
    }
}

TEST(WideToUtf8, RoundTripsEveryValidCodePointClass) {
    const std::wstring text = L"A\u00e9\u20ac\u65e5\U0001F600\U0010FFFF";
    EXPECT_EQ(utf8ToWide(wideToUtf8(text)), text);
}

}  // namespace
}  // namespace quorin::common::cloud
