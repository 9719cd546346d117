/*
 * Tests turning a POSIX locale name into a Windows language number and reading a Windows list of
 * hex language numbers, both over tables of cases.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "platform/user_language.h"

namespace quorin::platform {
namespace {

struct LocaleCase {
    const char* name;
    LangId expected;
};

TEST(LangIdFromLocaleName, MapsLanguageAndRegionToWindowsNumbers) {
    // An encoding after a dot and a modifier after @ are ignored. A region unknown for its
    // language falls back to the language alone, as fr_XX gives 12 like de gives 7; a language
    // outside the mapping such as nl, C, POSIX and the empty name give 0.
    const LocaleCase cases[] = {
        {"en_US.UTF-8", 1033}, {"en_GB.UTF-8", 2057},    {"en_AU", 3081},     {"de_DE.UTF-8", 1031},
        {"de_AT@euro", 3079},  {"de", 7},                {"pt_BR.UTF-8", 1046}, {"pt_PT", 2070},
        {"zh_TW.UTF-8", 1028}, {"zh_CN.GB18030", 2052}, {"ja_JP.eucJP", 1041}, {"ko_KR", 1042},
        {"fr_XX", 12},         {"nl_NL.UTF-8", 0},      {"C", 0},            {"POSIX", 0},
        {"C.UTF-8", 0},        {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(langIdFromLocaleName(c.name), c.expected) << c.name;
    }
}

TEST(LangIdsFromHexList, ReadsWindowsListsOfLanguageNumbers) {
    using namespace std::string_literals;
    const struct {
        std::wstring list;
        std::vector<LangId> ids;
    } cases[] = {
        {L"0407\0"s L"0409\0\0"s, {0x0407, 0x0409}},
        {L"0c07\0"s L"0C0A\0"s, {0x0C07, 0x0C0A}},  // either case
        {L"0409\0"s, {0x0409}},                         // no empty entry at the end
        {L"0409"s, {0x0409}},                            // nor a NUL
        {L"\0"s L"0407\0"s, {}},                       // the list ends at the first empty entry
        {L"zz09\0"s L"0000\0"s L"12345\0"s L"0411\0"s, {0x0411}},
        {L"7\0"s, {0x0007}},
        {L""s, {}},
    };
    // In the mixed case, zz09 is not hex, 0000 is zero and 12345 has five digits, so only 0411 is
    // kept; a single digit is read as a number.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(langIdsFromHexList(cases[i].list), cases[i].ids) << "case " << i;
    }
}

}  // namespace
}  // namespace quorin::platform
