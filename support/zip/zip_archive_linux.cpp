/*
 * Opens through minizip's plain opener: on Linux the native path is already bytes.
 */
#include "support/zip/zip_archive.h"

namespace quorin::common::cloud {

unzFile openZipArchive(const std::filesystem::path& path) {
    return unzOpen64(path.c_str());
}

}  // namespace quorin::common::cloud
