#pragma once

// What a 64-bit ELF program or library asks of the system it is loaded on: the shared libraries
// it names (DT_NEEDED) and the symbol versions it needs from each (its version-needed entries,
// such as GLIBC_2.34 from libc.so.6). Read from the file's bytes, without running it.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorin::test {

struct ElfNeeds {
    std::vector<std::string> libraries;                     // in the file's order
    std::map<std::string, std::set<std::string>> versions;  // library -> version names
};

// Throws std::runtime_error naming the file when it is no 64-bit little-endian ELF file or its
// tables are cut short.
ElfNeeds readElfNeeds(const std::filesystem::path& file);

// The highest "GLIBC_x.y[.z]" version among `versions`, as numbers; {} when there is none.
std::vector<int> highestGlibcVersion(const ElfNeeds& needs);

}  // namespace quorin::test
