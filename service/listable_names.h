#pragma once

// Which file names a listing may carry. The downloader reads the listing with a JSON reader that
// knows no \u escapes, and refuses a name with a control character or a path separator outright
// (a backslash is one on Windows), which would fail the whole file set for every customer. Such
// files are left out of the listing instead, with a line in the log.

#include <string_view>

namespace quorin::service {

// Why `name` cannot be listed, or empty when it can.
std::string_view unlistableReason(std::string_view name);

}  // namespace quorin::service
