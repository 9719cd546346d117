/*
 * On Linux the native path already is the narrow byte string.
 */
#include "platform/narrow_file_name.h"

namespace quorin::platform {

std::string narrowFileName(const std::filesystem::path& path) {
    return path.native();
}

}  // namespace quorin::platform
