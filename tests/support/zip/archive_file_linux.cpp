/*
 * Creates a new zip archive at the path for the tests to write.
 */
#include "tests/support/zip/archive_file.h"

namespace quorin::test {

zipFile createZipFile(const std::filesystem::path& path) {
    return zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
}

}  // namespace quorin::test
