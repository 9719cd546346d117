/*
 * On Linux the UTF-8 name goes to fopen unchanged, in append mode.
 */
#include "platform/append_file.h"

namespace quorin::platform {

std::FILE* openForAppending(const std::string& utf8Name) {
    return std::fopen(utf8Name.c_str(), "a");
}

}  // namespace quorin::platform
