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

}  // namespace quorin::test
