#pragma once

// The body of a file-set listing, {"fileset": [{"name", "url", "length", "md5"}, ...]}: what the
// service answers on /dl/files and what --publish writes for a static server to answer, byte for
// byte the same.

#include <cstdint>
#include <string>
#include <vector>

namespace quorin::service {

struct FileEntry {
    std::string name;
    std::string url;
    std::uint64_t length = 0;
    std::string md5;
    std::string sha256;  // empty, and then not listed, for an entry that only the overrides make
};

// The entries in the order given (FileSets orders them by name).
std::string listingJson(const std::vector<FileEntry>& entries);

}  // namespace quorin::service
