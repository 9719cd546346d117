#pragma once

// Opens a zip archive by its path as the system names files: minizip's own opening takes the
// path as bytes, which on Windows would be neither the wide path nor safe for non-ASCII names.

#include <unzip.h>

#include <filesystem>

namespace quorin::common::cloud {

// The open archive, or null when it cannot be opened; unzClose closes it.
unzFile openZipArchive(const std::filesystem::path& path);

}  // namespace quorin::common::cloud
