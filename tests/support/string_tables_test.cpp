#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/localized_texts.h"
#include "support/string_tables.h"

namespace quorin::common::cloud {
namespace {

std::wstring textOf(unsigned language, int id) {
    for (const StringTable& table : stringTables()) {
        if (table.language == language) {
            for (const StringEntry& entry : table.entries) {
                if (entry.id == id) {
                    return entry.text;
                }
            }
        }
    }
    return L"<none>";
}

// Every language has a text for every number but 170, which only English (United States) has;
// entries are sorted. On Windows the tables are the program's own string resources.
TEST(StringTables, ElevenLanguagesEachWithEveryNumberSorted) {
    const std::set<unsigned> expectedLanguages{1033, 2057, 7,    10,   12,  16,
                                               22,   1028, 1041, 1042, 2052};
    std::set<int> allNumbers;
    for (const StringTable& table : stringTables()) {
        for (const StringEntry& entry : table.entries) {
            allNumbers.insert(entry.id);
        }
    }
    ASSERT_EQ(allNumbers.size(), 30u);
    std::set<unsigned> languages;
    for (const StringTable& table : stringTables()) {
        languages.insert(table.language);
        std::set<int> withText;
        for (std::size_t i = 0; i < table.entries.size(); ++i) {
            if (i > 0) {
                EXPECT_LT(table.entries[i - 1].id, table.entries[i].id) << table.language;
            }
            if (!std::wstring(table.entries[i].text).empty()) {
                withText.insert(table.entries[i].id);
            }
        }
        std::set<int> expected = allNumbers;
        if (table.language != 1033) {
            expected.erase(IDS_NO_CONNECTION);
        }
        EXPECT_EQ(withText, expected) << table.language;
    }
    EXPECT_EQ(languages, expectedLanguages);
}

// Texts with what a conversion could lose: letters beyond ASCII, CJK, an en dash, blanks at
// either end, a semicolon.
TEST(StringTables, TextsArriveWhole) {
    const struct {
        unsigned language;
        int id;
        const wchar_t* text;
    } cases[] = {
        {1033, IDS_NO_CONNECTION, L"Could not communicate with the Zelto Cloud"},
        {2057, IDS_INITIALIZING, L"Initialising download"},
        {7, IDS_SIZE, L"Gr\u00f6\u00dfe:"},
        {7, IDS_TITLE, L"Zelto \u2013 Software wird heruntergeladen"},
        {10, IDS_START_INSTALL_QUESTION,
         L"\u00bfDesea iniciar el proceso de instalaci\u00f3n ahora?"},
        {10, IDS_FINISHING_STEP,
         L"Terminando el paso actual; despu\u00e9s el programa se cerrar\u00e1..."},
        {12, IDS_SIZE, L"Taille :"},
        {1041, IDS_OF, L" / "},
        {1042, IDS_OF, L"/"},
        {1028, IDS_SIZE, L"\u5927\u5c0f\uff1a"},
        {2052, IDS_DOWNLOADING, L"\u4e0b\u8f7d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(textOf(c.language, c.id), c.text) << c.language << " " << c.id;
    }
}

}  // namespace
}  // namespace quorin::common::cloud
