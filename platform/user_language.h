#pragma once

// Which language the user reads, in Windows language identifiers (LANGID): the low ten bits are
// the primary language, the upper six the sub-language (region). 0 means "no known language".
//
// On Linux the user's default language comes from the locale environment (LC_ALL, else
// LC_MESSAGES, else LANG); the interface preference list from LANGUAGE, then that locale's
// language, then English (United States). Locale names need not be installed on the machine: only
// their text is read. On Windows both come from the user's display language settings.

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

// The language the user reads the system's own texts in: on Windows the user's display language
// (GetUserDefaultUILanguage); on Linux the locale environment's, 0 for a language the table of
// langIdFromLocaleName does not know.
LangId userDefaultLangId();

// Languages to try, in order, when the program looks up its own texts: the user's preferred
// languages (on Linux each entry of LANGUAGE, colon-separated; on Windows the display languages
// the user has put in order), then the default language, then English (United States). Unknown
// entries are left out; duplicates are kept out.
std::vector<LangId> uiLanguagePreferences();

// Language identifiers from a list of hexadecimal numbers, each ended by a NUL, the list ended by
// an empty entry or the end of the text: how Windows lists the preferred UI languages. An entry
// that is not a non-zero number of one to four hexadecimal digits is left out.
std::vector<LangId> langIdsFromHexList(std::wstring_view list);

}  // namespace quorin::platform
