#include <unistd.h>

#include <cerrno>

#include "platform/file_handle.h"

namespace quorin::platform {

std::error_code FileHandle::close() {
    if (!valid()) {
        return {};
    }
    // Linux releases the descriptor even when close fails, so it is never retried.
    if (::close(static_cast<int>(release())) != 0) {
        return {errno, std::system_category()};
    }
    return {};
}

}  // namespace quorin::platform
