/*
 * Checks on Linux which locale variables decide the user's language number and the ordered list of
 * display languages.
 */
#include <gtest/gtest.h>

#include "platform/user_language.h"
#include "tests/test_util/env_override.h"

namespace quorin::platform {
namespace {

TEST(UserDefaultLangId, TakesLcAllThenLcMessagesThenLang) {
    test::EnvOverride env;
    env.set("LC_ALL", "de_AT.UTF-8").set("LC_MESSAGES", "fr_FR").set("LANG", "en_GB");
    EXPECT_EQ(userDefaultLangId(), 3079);
    // An empty LC_ALL counts as unset, so LC_MESSAGES decides next.
    env.set("LC_ALL", "");
    EXPECT_EQ(userDefaultLangId(), 1036);
    env.unset("LC_MESSAGES");
    EXPECT_EQ(userDefaultLangId(), 2057);
    env.unset("LANG");
    EXPECT_EQ(userDefaultLangId(), 0);
}

TEST(UiLanguagePreferences, LanguageListThenLocaleThenUsEnglish) {
    test::EnvOverride env;
    env.unset("LC_ALL").unset("LC_MESSAGES").set("LANG", "ja_JP.UTF-8");
    // LANGUAGE entries come first in their order: xx names no language and is dropped, fr alone
    // gives the language-only 12, and ja_JP repeats LANG so appears once, before US English.
    env.set("LANGUAGE", "de_AT:xx:fr:ja_JP");
    EXPECT_EQ(uiLanguagePreferences(), (std::vector<LangId>{3079, 12, 1041, 1033}));

    env.unset("LANGUAGE");
    EXPECT_EQ(uiLanguagePreferences(), (std::vector<LangId>{1041, 1033}));

    env.set("LANG", "C.UTF-8");
    // C.UTF-8 gives 0, which is left out, leaving only US English.
    EXPECT_EQ(uiLanguagePreferences(), (std::vector<LangId>{1033}));
}

}  // namespace
}  // namespace quorin::platform
