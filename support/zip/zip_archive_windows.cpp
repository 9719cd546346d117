#include "support/zip/zip_archive.h"

// After unzip.h: iowin32.h relies on the declarations of ioapi.h.
#include <iowin32.h>

namespace quorin::common::cloud {

// minizip's Windows file functions, in their wide form: the path is the system's own.
unzFile openZipArchive(const std::filesystem::path& path) {
    zlib_filefunc64_def files{};
    fill_win32_filefunc64W(&files);
    return unzOpen2_64(path.c_str(), &files);
}

}  // namespace quorin::common::cloud
