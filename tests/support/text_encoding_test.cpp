#include <gtest/gtest.h>

#include "platform/charset.h"
#include "support/text_encoding.h"
#include "tests/test_util/env_override.h"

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
    const Utf8Case cases[] = {
        {"", L""},
        {"\xC3\xA9", L"\u00e9"},
        {"\xF0\x9F\x98\x80", L"\U0001F600"},
        {"\xE4\xB8\x8B\xE8\xBC\x89", L"\u4e0b\u8f09"},
        {"ab", L"ab\0cd"s},
        {"x\xEF\xBF\xBDy", std::wstring{L'x', static_cast<wchar_t>(0xDC00), L'y'}},
        {"\xEF\xBF\xBD", std::wstring{static_cast<wchar_t>(0x110000)}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wideToUtf8(c.wide), c.utf8) << testing::PrintToString(c.utf8);
    }
}

TEST(WideToUtf8, RoundTripsEveryValidCodePointClass) {
    const std::wstring text = L"A\u00e9\u20ac\u65e5\U0001F600\U0010FFFF";
    EXPECT_EQ(utf8ToWide(wideToUtf8(text)), text);
}

TEST(WideToAnsi, UsesTheUserLocaleCharacterSet) {
    test::EnvOverride env;
    env.unset("LC_CTYPE").unset("LANG");

    env.set("LC_ALL", "C");
    EXPECT_EQ(wideToAnsi(L"caf\u00e9"), "caf?");
    EXPECT_EQ(utf8ToAnsi("caf\xC3\xA9\0tail"s), "caf?");

    env.set("LC_ALL", "C.UTF-8");
    EXPECT_EQ(wideToAnsi(L"caf\u00e9"), "caf\xC3\xA9");
}

// Needs the de_DE (ISO-8859-1) locale generated on the machine; the test set-up generates it.
TEST(WideToAnsi, LatinOneLocaleKeepsAccentsAndLosesTheEuro) {
    test::EnvOverride env;
    env.unset("LC_CTYPE").unset("LANG").set("LC_ALL", "de_DE");
    ASSERT_EQ(platform::userCharset(), "ISO-8859-1")
        << "the locale de_DE (ISO-8859-1) is not generated here; run the test set-up script";
    EXPECT_EQ(wideToAnsi(L"Gr\u00f6\u00dfe \u20ac"), "Gr\xF6\xDF" "e ?");
    EXPECT_EQ(ansiToWide("Gr\xF6\xDF" "e\0tail"s), L"Gr\u00f6\u00dfe");
}

}  // namespace
}  // namespace quorin::common::cloud
