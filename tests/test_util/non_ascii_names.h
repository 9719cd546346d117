#pragma once

// Names with letters outside ASCII, as users and file sets have them: each in UTF-8, as the
// program carries it, and as the system's wide text (UTF-16 on Windows), to check what reached
// the disk without going through the program's own conversions.

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::test {

inline std::string utf8Text(std::u8string_view text) {
    return std::string(text.begin(), text.end());
}

struct NonAsciiName {
    const char* label;  // for test output, ASCII
    std::string utf8;
    std::wstring wide;
};

// Test output names the case by its label alone.
inline void PrintTo(const NonAsciiName& name, std::ostream* out) {
    *out << name.label;
}

// Two-byte letters from the ANSI code pages of western Europe, letters no such code page has,
// and a character beyond the Basic Multilingual Plane (a surrogate pair in UTF-16).
inline const std::vector<NonAsciiName>& nonAsciiNames() {
    static const std::vector<NonAsciiName> names{
        {"umlauts", utf8Text(u8"Gr\u00F6\u00DFe \u00DCbersicht.txt"),
         L"Gr\u00F6\u00DFe \u00DCbersicht.txt"},
        {"accents", utf8Text(u8"Jos\u00E9 caf\u00E9.txt"), L"Jos\u00E9 caf\u00E9.txt"},
        {"cjk", utf8Text(u8"\u65E5\u672C\u8A9E\u306E\u8AAC\u660E.txt"),
         L"\u65E5\u672C\u8A9E\u306E\u8AAC\u660E.txt"},
        {"emoji", utf8Text(u8"Bericht \U0001F600.bin"), L"Bericht \U0001F600.bin"},
    };
    return names;
}

// A folder name with all of them, for folders that hold such files.
inline const NonAsciiName& nonAsciiFolder() {
    static const NonAsciiName folder{"folder",
                                     utf8Text(u8"J\u00FCrgens Ordner \u684C\u9762 \U0001F4C1"),
                                     L"J\u00FCrgens Ordner \u684C\u9762 \U0001F4C1"};
    return folder;
}

// Names the parameterised tests after the label of their name.
inline std::string labelOf(const testing::TestParamInfo<NonAsciiName>& name) {
    return name.param.label;
}

// The names of the entries of `folder` as the system stores them, untouched by any conversion.
inline std::set<std::filesystem::path::string_type> storedNames(
    const std::filesystem::path& folder) {
    std::set<std::filesystem::path::string_type> names;
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().native());
    }
    return names;
}

}  // namespace quorin::test
