#include <gtest/gtest.h>

#include <locale>

#include "support/localized_texts.h"
#include "support/utf8_locale.h"
#include "tests/test_util/env_override.h"

namespace quorin::common::cloud {
namespace {

// Puts the user in `locale` with no LANGUAGE list, unless one is given.
class UserLocale {
public:
    explicit UserLocale(const std::string& locale, const char* languageList = nullptr) {
        env_.unset("LC_ALL").unset("LC_MESSAGES").set("LANG", locale);
        if (languageList != nullptr) {
            env_.set("LANGUAGE", languageList);
        } else {
            env_.unset("LANGUAGE");
        }
    }

private:
    test::EnvOverride env_;
};

struct TextCase {
    const char* locale;
    int id;
    const wchar_t* expected;
};

TEST(LoadText, ChoosesTheTableOfTheUsersLanguage) {
    const TextCase cases[] = {
        {"en_US.UTF-8", IDS_INITIALIZING, L"Initializing download"},
        {"en_GB.UTF-8", IDS_INITIALIZING, L"Initialising download"},
        {"en_GB.UTF-8", IDS_SIZE, L"Size:"},
        {"de_DE.UTF-8", IDS_SIZE, L"Gr\u00f6\u00dfe:"},
        {"de_AT.UTF-8", IDS_CLOSE, L"Schlie\u00dfen"},          // neutral German table
        {"de_CH", IDS_TITLE, L"Zelto \u2013 Software wird heruntergeladen"},
        {"pt_BR.UTF-8", IDS_START, L"In\u00edcio"},
        {"es_MX", IDS_START_INSTALL_QUESTION, L"\u00bfDesea iniciar el proceso de instalaci\u00f3n ahora?"},
        {"fr_CA", IDS_SIZE, L"Taille :"},
        {"it_IT", IDS_OF, L"di"},
        {"zh_TW.UTF-8", IDS_SIZE, L"\u5927\u5c0f\uff1a"},
        {"zh_CN.UTF-8", IDS_DOWNLOADING, L"\u4e0b\u8f7d"},
        {"ja_JP.UTF-8", IDS_OF, L" / "},
        {"ko_KR.UTF-8", IDS_OF, L"/"},
        {"ko_KR.UTF-8", IDS_UNIT_MB, L"MB"},
        {"ja_JP.UTF-8", IDS_ELLIPSIS, L"..."},
        // No table for Australia and no neutral English one: the interface lookup finds the
        // language's default region, English (United States).
        {"en_AU.UTF-8", IDS_INITIALIZING, L"Initializing download"},
        {"en_AU.UTF-8", IDS_NO_CONNECTION, L"Could not communicate with the Zelto Cloud"},
        // Languages without a table, and no locale at all, end in English (United States).
        {"nl_NL.UTF-8", IDS_EXIT, L"Exit"},
        {"C", IDS_EXIT, L"Exit"},
    };
    for (const auto& c : cases) {
        UserLocale user(c.locale);
        EXPECT_EQ(loadText(c.id), c.expected) << c.locale << " " << c.id;
    }
}

// Text 170 is empty in every table but US English's: a blank heading is no text, so every user
// gets the English one.
TEST(LoadText, AnEmptyTextFallsBackToEnglish) {
    const struct {
        const char* locale;
        const char* languages;
    } cases[] = {
        {"de_DE.UTF-8", nullptr}, {"en_GB.UTF-8", nullptr}, {"ja_JP.UTF-8", "ja"},
        {"de_DE.UTF-8", "en_US:de"}, {"en_US.UTF-8", nullptr}, {"fr_FR.UTF-8", "fr:de"},
    };
    for (const auto& c : cases) {
        UserLocale user(c.locale, c.languages);
        EXPECT_EQ(loadText(IDS_NO_CONNECTION), L"Could not communicate with the Zelto Cloud")
            << c.locale << " " << (c.languages ? c.languages : "");
    }
}

TEST(LoadText, LanguageListDecidesOnlyWhenTheUsersTableHasNoText) {
    UserLocale user("nl_NL.UTF-8", "fr_FR:de");
    EXPECT_EQ(loadText(IDS_EXIT), L"Quitter");
    UserLocale german("de_DE.UTF-8", "fr_FR");
    EXPECT_EQ(loadText(IDS_EXIT), L"Beenden");
}

TEST(LoadText, UnknownNumbersAreEmpty) {
    UserLocale user("en_US.UTF-8");
    for (int id : {0, 1, 137, 139, 169, 173, 200, 99999, -1, -160}) {
        EXPECT_EQ(loadText(id), L"") << id;
    }
}

struct SizeCase {
    unsigned bytes;
    const wchar_t* expected;
};

TEST(FormatSize, UnitsAndTwoDecimalsRoundedDown) {
    UserLocale user("en_US.UTF-8");
    const SizeCase cases[] = {
        {0, L"0 B"},
        {1023, L"1023 B"},
        {1024, L"1 KB"},
        {1536, L"1.50 KB"},
        {1500, L"1.46 KB"},
        {1034, L"1 KB"},  // 1.0097...: the hundredths are 00, so no point
        {1035, L"1.01 KB"},
        {1048575, L"1023.99 KB"},
        {1048576, L"1 MB"},
        {50u << 20, L"50 MB"},
        {(50u << 20) + (1u << 19), L"50.50 MB"},
        {(1u << 30) - 1, L"1023.99 MB"},
        {1u << 30, L"1 GB"},
        {(1u << 30) + (1u << 29), L"1.50 GB"},
        {4294967295u, L"3.99 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatSize(c.bytes), c.expected) << c.bytes;
    }
}

TEST(FormatSize, WholePartIsNotGroupedUnderTheProgramsLocale) {
    // Start-up makes the program's locale global; its numbers carry no thousands separator,
    // whatever the user's locale (de_DE's groups by "."), so four-digit whole parts stay as
    // they are.
    UserLocale user("de_DE.UTF-8");
    const std::locale saved = std::locale::global(programLocale());
    const std::wstring text = FormatSize(1048575);
    std::locale::global(saved);
    EXPECT_EQ(text, L"1023.99 KB");
}

}  // namespace
}  // namespace quorin::common::cloud
