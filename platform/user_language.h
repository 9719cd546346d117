#pragma once

// Which language the user reads, in Windows language identifiers (LANGID): the low ten bits are
// the primary language, the upper six the sub-language (region). 0 means "no known language".
//
// The user's default language comes from the locale environment (LC_ALL, else LC_MESSAGES, else
// LANG); the interface preference list from LANGUAGE, then that locale's language, then
// English (United States). Locale names need not be installed on the machine: only their text is
// read.

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorin::platform {

using LangId = std::uint16_t;

inline constexpr LangId kEnglishUnitedStates = 0x0409;

constexpr LangId makeLangId(unsigned primary, unsigned sub) {
    return static_cast<LangId>((sub << 10) | primary);
}
constexpr unsigned primaryLanguage(LangId id) { return id & 0x3FFu; }
constexpr unsigned subLanguage(LangId id) { return static_cast<unsigned>(id) >> 10; }

// "ll_RR.codeset@modifier" -> LANGID. A known language without a region, or with a region this
// table does not know, gets the neutral sub-language 0. Unknown languages, "C" and "POSIX" give 0.
LangId langIdFromLocaleName(std::string_view name);

// The user's default language (what GetUserDefaultLangID answers on Windows).
LangId userDefaultLangId();

// Languages to try, in order, when the program looks up its own texts: each entry of LANGUAGE
// (colon-separated), then the default language, then English (United States). Unknown entries
// are left out; duplicates are kept out.
std::vector<LangId> uiLanguagePreferences();

}  // namespace quorin::platform
