// The program's locale on every system: its conversions between UTF-8 and wide text, whose
// wchar_t holds UTF-32 on Linux and UTF-16 on Windows.

#include <gtest/gtest.h>

#include <cwchar>
#include <locale>
#include <sstream>
#include <string>

#include "support/utf8_locale.h"

namespace quorin::common::cloud {
namespace {

using Conversion = std::codecvt<wchar_t, char, std::mbstate_t>;

std::string toUtf8(const std::locale& locale, const std::wstring& text) {
    const auto& conversion = std::use_facet<Conversion>(locale);
    std::mbstate_t state{};
    std::string bytes(text.size() * static_cast<std::size_t>(conversion.max_length()), '\0');
    const wchar_t* fromNext = nullptr;
    char* toNext = nullptr;
    const auto result = conversion.out(state, text.data(), text.data() + text.size(), fromNext,
                                       bytes.data(), bytes.data() + bytes.size(), toNext);
    EXPECT_EQ(result, Conversion::ok);
    bytes.resize(static_cast<std::size_t>(toNext - bytes.data()));
    return bytes;
}

std::wstring toWide(const std::locale& locale, const std::string& bytes) {
    const auto& conversion = std::use_facet<Conversion>(locale);
    std::mbstate_t state{};
    std::wstring text(bytes.size(), L'\0');
    const char* fromNext = nullptr;
    wchar_t* toNext = nullptr;
    const auto result = conversion.in(state, bytes.data(), bytes.data() + bytes.size(), fromNext,
                                      text.data(), text.data() + text.size(), toNext);
    EXPECT_EQ(result, Conversion::ok);
    text.resize(static_cast<std::size_t>(toNext - text.data()));
    return text;
}

TEST(ProgramLocale, ConvertsUtf8AndWideTextBothWays) {
    const std::locale locale = programLocale();
    const std::pair<std::wstring, std::string> cases[] = {
        {L"plain", "plain"},
        {L"Gr\u00fc\u00dfe \u2713", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93"},
        {L"\u65e5\u672c", "\xe6\x97\xa5\xe6\x9c\xac"},
        // Beyond the first plane: a surrogate pair where wchar_t has 16 bits.
        {L"\U0001F600!", "\xf0\x9f\x98\x80!"},
    };
    for (const auto& [wide, utf8] : cases) {
        EXPECT_EQ(toUtf8(locale, wide), utf8) << utf8;
        EXPECT_EQ(toWide(locale, utf8), wide) << utf8;
    }
}

TEST(ProgramLocale, KeepsTheClassicRulesForNumbers) {
    std::ostringstream out;
    out.imbue(programLocale());
    out << 1234567 << ' ' << 1.5;
    EXPECT_EQ(out.str(), "1234567 1.5");
}

}  // namespace
}  // namespace quorin::common::cloud
