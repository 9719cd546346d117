#pragma once

// The compiled-in string tables, one per language.

#include <cstdint>
#include <span>

namespace quorin::common::cloud {

struct StringEntry {
    int id;
    const wchar_t* text;
};

struct StringTable {
    std::uint16_t language;  // Windows language identifier (LANGID)
    std::span<const StringEntry> entries;  // sorted by id
};

std::span<const StringTable> stringTables();

}  // namespace quorin::common::cloud
