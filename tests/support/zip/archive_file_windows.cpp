#include "tests/support/zip/archive_file.h"

// After zip.h: iowin32.h relies on the declarations of ioapi.h.
#include <iowin32.h>

namespace quorin::test {

// minizip's Windows file functions in their wide form take the path as Windows names it.
zipFile createZipFile(const std::filesystem::path& path) {
    zlib_filefunc64_def files{};
    fill_win32_filefunc64W(&files);
    return zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &files);
}

}  // namespace quorin::test
