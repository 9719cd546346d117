#pragma once

// Creates the zip archive the tests write by its path as the system names files: minizip's own
// opening takes the path as narrow bytes, which on Windows is no path at all.

#include <zip.h>

#include <filesystem>

namespace quorin::test {

// The archive created at `path` (replacing a file there), or null; zipClose closes it.
zipFile createZipFile(const std::filesystem::path& path);

}  // namespace quorin::test
