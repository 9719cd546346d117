/*
 * Turns locale names and Windows' hexadecimal language lists into LANGIDs. A locale name is cut to
 * its language and region. The language is looked up in a table of primary numbers and the pair in
 * a table of sub-language numbers, and makeLangId packs both. A hex list is split at each NUL and
 * each entry is parsed on its own, so a malformed entry is dropped without losing the rest.
 */
#include "platform/user_language.h"

#include <algorithm>
#include <array>

namespace quorin::platform {
namespace {

// Pairs a lower-case language code, as written in locale names, with its primary language number.
struct NamedCode {
    std::string_view name;
    unsigned code;
};

// Primary language numbers of the languages this program has texts for.
constexpr std::array kPrimaryLanguages{
    NamedCode{"de", 0x07}, NamedCode{"en", 0x09}, NamedCode{"es", 0x0A}, NamedCode{"fr", 0x0C},
    NamedCode{"it", 0x10}, NamedCode{"ja", 0x11}, NamedCode{"ko", 0x12}, NamedCode{"pt", 0x16},
    NamedCode{"zh", 0x04},
};

// A language and an upper-case region as written in a locale name, with their sub-language number.
// Matching is exact, so a lower-case region such as en_us finds no entry.
struct RegionCode {
    std::string_view language;
    std::string_view region;
    unsigned sub;
};

// Windows sub-language numbers for the regions of those languages.
constexpr std::array kRegions{
    RegionCode{"de", "DE", 1},  RegionCode{"de", "CH", 2},  RegionCode{"de", "AT", 3},
    RegionCode{"de", "LU", 4},  RegionCode{"de", "LI", 5},  RegionCode{"en", "US", 1},
    RegionCode{"en", "GB", 2},  RegionCode{"en", "AU", 3},  RegionCode{"en", "CA", 4},
    RegionCode{"en", "NZ", 5},  RegionCode{"en", "IE", 6},  RegionCode{"en", "ZA", 7},
    RegionCode{"en", "JM", 8},  RegionCode{"en", "BZ", 10}, RegionCode{"en", "TT", 11},
    RegionCode{"en", "ZW", 12}, RegionCode{"en", "PH", 13}, RegionCode{"en", "IN", 16},
    RegionCode{"en", "MY", 17}, RegionCode{"en", "SG", 18}, RegionCode{"es", "MX", 2},
    RegionCode{"es", "ES", 3},  RegionCode{"es", "GT", 4},  RegionCode{"es", "CR", 5},
    RegionCode{"es", "PA", 6},  RegionCode{"es", "DO", 7},  RegionCode{"es", "VE", 8},
    RegionCode{"es", "CO", 9},  RegionCode{"es", "PE", 10}, RegionCode{"es", "AR", 11},
    RegionCode{"es", "EC", 12}, RegionCode{"es", "CL", 13}, RegionCode{"es", "UY", 14},
    RegionCode{"es", "PY", 15}, RegionCode{"es", "BO", 16}, RegionCode{"es", "SV", 17},
    RegionCode{"es", "HN", 18}, RegionCode{"es", "NI", 19}, RegionCode{"es", "PR", 20},
    RegionCode{"es", "US", 21}, RegionCode{"fr", "FR", 1},  RegionCode{"fr", "BE", 2},
    RegionCode{"fr", "CA", 3},  RegionCode{"fr", "CH", 4},  RegionCode{"fr", "LU", 5},
    RegionCode{"fr", "MC", 6},  RegionCode{"it", "IT", 1},  RegionCode{"it", "CH", 2},
    RegionCode{"ja", "JP", 1},  RegionCode{"ko", "KR", 1},  RegionCode{"pt", "BR", 1},
    RegionCode{"pt", "PT", 2},  RegionCode{"zh", "TW", 1},  RegionCode{"zh", "CN", 2},
    RegionCode{"zh", "HK", 3},  RegionCode{"zh", "SG", 4},  RegionCode{"zh", "MO", 5},
};

// -1 for anything but 0-9, a-f and A-F.
int hexDigitValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    return -1;
}

}  // namespace

LangId langIdFromLocaleName(std::string_view name) {
    // The codeset and modifier are cut first: "de_CH.UTF-8@euro" becomes "de_CH", whose language
    // is "de".
    name = name.substr(0, name.find_first_of(".@"));
    const std::string_view language = name.substr(0, name.find('_'));
    const auto primary = std::find_if(kPrimaryLanguages.begin(), kPrimaryLanguages.end(),
                                      [&](const NamedCode& entry) { return entry.name == language; });
    // Unknown languages, "C", "POSIX" and an empty name all end here with 0.
    if (primary == kPrimaryLanguages.end()) {
        return 0;
    }
    const std::size_t underscore = name.find('_');
    // Without an underscore the region is empty, which matches no table entry, so the sub-language
    // becomes 0.
    const std::string_view region =
        underscore == std::string_view::npos ? std::string_view() : name.substr(underscore + 1);
    const auto known = std::find_if(kRegions.begin(), kRegions.end(), [&](const RegionCode& entry) {
        return entry.language == language && entry.region == region;
    });
    // For "de_CH", primary 0x07 and sub 2 give (2 << 10) | 0x07 = 0x0807. A plain "fr" gives
    // 0x000C.
    return makeLangId(primary->code, known == kRegions.end() ? 0 : known->sub);
}

std::vector<LangId> langIdsFromHexList(std::wstring_view list) {
    std::vector<LangId> ids;
    // A NUL at the front is the empty entry that ends the list, so nothing after it is read.
    while (!list.empty() && list.front() != L'\0') {
        // When no NUL is left, find gives npos and the entry runs to the end of the text. The min
        // in remove_prefix keeps the removal from going past the end.
        const std::size_t end = std::min(list.find(L'\0'), list.size());
        const std::wstring_view entry = list.substr(0, end);
        list.remove_prefix(std::min(end + 1, list.size()));
        // More than four hex digits cannot fit a 16-bit LANGID, so such entries are skipped.
        if (entry.empty() || entry.size() > 4) {
            continue;
        }
        unsigned value = 0;
        bool hex = true;
        for (const wchar_t c : entry) {
            const int digit = hexDigitValue(c);
            hex = hex && digit >= 0;
            // A bad digit still adds 0 here, but hex stays false and the entry is dropped: "04g9"
            // gives nothing, while "0409" gives 0x0409.
            value = value * 16 + static_cast<unsigned>(std::max(digit, 0));
        }
        // An all-zero entry would mean no known language, so it is left out.
        if (hex && value != 0) {
            ids.push_back(static_cast<LangId>(value));
        }
    }
    return ids;
}

}  // namespace quorin::platform
