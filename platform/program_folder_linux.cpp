/*
 * Reads the executable's path from the /proc/self/exe link and returns its folder, or an empty
 * path when that fails.
 */
#include "platform/program_folder.h"

#include <system_error>

namespace quorin::platform {

std::filesystem::path programFolder() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    return executable.parent_path();
}

}  // namespace quorin::platform
