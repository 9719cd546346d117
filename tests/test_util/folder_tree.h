#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace quorin::test {

// Every path below `folder`, relative and with "/" between names, folders marked with a
// trailing "/".
inline std::set<std::string> treeOf(const std::filesystem::path& folder) {
    std::set<std::string> items;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        items.insert(std::filesystem::relative(entry.path(), folder).generic_string() +
                     (entry.is_directory() ? "/" : ""));
    }
    return items;
}

// Every regular file below `folder`, relative and with "/" between names.
inline std::set<std::string> filesBelow(const std::filesystem::path& folder) {
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files.insert(std::filesystem::relative(entry.path(), folder).generic_string());
        }
    }
    return files;
}

}  // namespace quorin::test
