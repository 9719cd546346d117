#include "support/localized_texts.h"

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <locale>
#include <optional>
#include <sstream>

#include "platform/user_language.h"
#include "support/string_tables.h"

namespace quorin::common::cloud {
namespace {

using platform::LangId;

const StringTable* tableFor(LangId language) {
    const auto tables = stringTables();
    const auto found = std::find_if(tables.begin(), tables.end(),
                                    [&](const StringTable& t) { return t.language == language; });
    return found == tables.end() ? nullptr : &*found;
}

// An exact table, else the neutral table of the same primary language.
const StringTable* tableOrNeutral(LangId language) {
    if (const StringTable* exact = tableFor(language)) {
        return exact;
    }
    return tableFor(platform::makeLangId(platform::primaryLanguage(language), 0));
}

// Where several regional tables share a language and none is neutral (English, Chinese), the
// interface lookup takes the language's default region (sub-language 1) first, then the rest.
const StringTable* tableForInterface(LangId language) {
    if (const StringTable* table = tableOrNeutral(language)) {
        return table;
    }
    const unsigned primary = platform::primaryLanguage(language);
    if (const StringTable* table = tableFor(platform::makeLangId(primary, 1))) {
        return table;
    }
    for (const StringTable& table : stringTables()) {
        if (platform::primaryLanguage(table.language) == primary) {
            return &table;
        }
    }
    return nullptr;
}

std::optional<const wchar_t*> entry(const StringTable& table, int id) {
    const auto found = std::lower_bound(table.entries.begin(), table.entries.end(), id,
                                        [](const StringEntry& e, int key) { return e.id < key; });
    if (found == table.entries.end() || found->id != id) {
        return std::nullopt;
    }
    return found->text;
}

// Windows keeps string tables in blocks of sixteen numbers; a table "holds" an id when it has
// any entry of that block, even if the id itself has none.
bool holdsBlock(const StringTable& table, int id) {
    return std::any_of(table.entries.begin(), table.entries.end(),
                       [&](const StringEntry& e) { return e.id / 16 == id / 16; });
}

std::wstring formatWithHundredths(std::uint64_t whole, std::uint64_t hundredths, int unit) {
    std::wostringstream out;
    out.imbue(std::locale());
    out << whole;
    if (hundredths != 0) {
        wchar_t decimals[8];
        std::swprintf(decimals, std::size(decimals), L".%02d", static_cast<int>(hundredths));
        out << decimals;
    }
    out << L' ' << loadText(unit);
    return out.str();
}

}  // namespace

std::wstring loadText(int id) {
    if (id < 0) {
        return {};
    }
    if (const StringTable* table = tableOrNeutral(platform::userDefaultLangId())) {
        if (const auto text = entry(*table, id); text && **text != L'\0') {
            return *text;
        }
    }
    // A table may hold the block but leave the text empty: a blank heading is no text, so the
    // next language is asked, and English last.
    for (const LangId language : platform::uiLanguagePreferences()) {
        const StringTable* table = tableForInterface(language);
        if (table != nullptr && holdsBlock(*table, id)) {
            if (const auto text = entry(*table, id); text && **text != L'\0') {
                return *text;
            }
        }
    }
    if (const StringTable* english = tableFor(platform::kEnglishUnitedStates)) {
        return entry(*english, id).value_or(L"");
    }
    return {};
}

std::wstring FormatSize(std::uint64_t bytes) {
    constexpr std::uint64_t kKilo = 1024;
    constexpr std::uint64_t kMega = kKilo * 1024;
    constexpr std::uint64_t kGiga = kMega * 1024;
    const std::uint64_t n = bytes;
    if (n < kKilo) {
        std::wostringstream out;
        out.imbue(std::locale());
        out << n << L' ' << loadText(IDS_UNIT_B);
        return out.str();
    }
    if (n < kMega) {
        return formatWithHundredths(n / kKilo, n * 100 / kKilo % 100, IDS_UNIT_KB);
    }
    if (n < kGiga) {
        return formatWithHundredths(n / kMega, n * 100 / kMega % 100, IDS_UNIT_MB);
    }
    const auto hundredthsOfGiga =
        static_cast<std::uint64_t>(static_cast<double>(n) / static_cast<double>(kGiga) * 100.0);
    return formatWithHundredths(n / kGiga, hundredthsOfGiga % 100, IDS_UNIT_GB);
}

}  // namespace quorin::common::cloud
