#pragma once

// The body of a file-set listing, {"fileset": [{"name", "url", "length", "md5"}, ...]}: what the
// service answers on /dl/files and what --publish writes for a static server to answer, byte for
// byte the same.

#include <string>
#include <vector>

#include "service/file_sets.h"

namespace quorin::service {

// The entries in the order given (FileSets::list orders them by name).
std::string listingJson(const std::vector<FileEntry>& entries);

}  // namespace quorin::service
