#include <gtest/gtest.h>

#include <tuple>

#include "platform/charset.h"
#include "tests/test_util/env_override.h"

namespace quorin::platform {
namespace {

struct EncodeCase {
    const wchar_t* text;
    const char* charset;
    std::string expected;
};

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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeWide(c.text, c.charset), c.expected) << c.charset;
    }
}

TEST(EncodeWide, InvalidCodePointsBecomeQuestionMarks) {
    const std::wstring text{L'a', static_cast<wchar_t>(0xD800), L'b', static_cast<wchar_t>(0x110000)};
    EXPECT_EQ(encodeWide(text, "UTF-8"), "a?b?");
}

TEST(EncodeWide, LongTextCrossesBufferBoundaries) {
    std::wstring text;
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        text += L"\u00e9\u20ac";
        expected += "\xC3\xA9\xE2\x82\xAC";
    }
    EXPECT_EQ(encodeWide(text, "UTF-8"), expected);
}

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
    };
    for (const auto& [bytes, charset, expected] : cases) {
        EXPECT_EQ(decodeNarrow(bytes, charset), expected) << charset;
    }
}

TEST(UserCharset, FollowsTheEnvironmentAndFallsBackToAscii) {
    test::EnvOverride env;
    env.unset("LC_CTYPE").unset("LANG");
    env.set("LC_ALL", "C.UTF-8");
    EXPECT_EQ(userCharset(), "UTF-8");
    env.set("LC_ALL", "C");
    EXPECT_EQ(userCharset(), "ANSI_X3.4-1968");
    // A locale that is not generated on this machine must not fail: it counts as C.
    env.set("LC_ALL", "xx_YY.NOPE");
    EXPECT_EQ(userCharset(), "ANSI_X3.4-1968");
}

}  // namespace
}  // namespace quorin::platform
