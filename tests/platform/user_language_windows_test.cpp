/*
 * Checks on Windows that uiLanguagePreferences gives the user's display languages, then the
 * default language, then US English, without zeros or repeats, against a list built another way,
 * from language names.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/user_language.h"

namespace quorin::platform {
namespace {

// The user's ordered display languages read another way than the code under test does: by
// name, each turned into its number by Windows.
std::vector<LangId> preferredLanguagesByName() {
    ULONG count = 0;
    ULONG length = 0;
    // The first call, with no buffer, only asks for the length of the NUL-separated list of names,
    // which ends in an empty name.
    if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &length)) {
        return {};
    }
    std::wstring names(length, L'\0');
    if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, names.data(), &length)) {
        return {};
    }
    std::vector<LangId> ids;
    for (const wchar_t* name = names.c_str(); *name != L'\0'; name += std::wcslen(name) + 1) {
        // A name Windows cannot map gives 0, which the expected list drops below.
        ids.push_back(LANGIDFROMLCID(::LocaleNameToLCID(name, 0)));
    }
    return ids;
}

TEST(UiLanguagePreferences, UsersOrderThenDefaultThenUsEnglishEachOnce) {
    ASSERT_NE(userDefaultLangId(), 0);
    std::vector<LangId> expected;
    for (const LangId id : preferredLanguagesByName()) {
        expected.push_back(id);
    }
    expected.push_back(userDefaultLangId());
    expected.push_back(kEnglishUnitedStates);
    std::vector<LangId> once;
    for (const LangId id : expected) {
        if (id != 0 && std::find(once.begin(), once.end(), id) == once.end()) {
            once.push_back(id);
        }
    }
    EXPECT_EQ(uiLanguagePreferences(), once);
}

}  // namespace
}  // namespace quorin::platform
