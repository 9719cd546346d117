/*
 * Closes a FileHandle on Windows with CloseHandle, clearing it first so a failure never leaves a
 * stale handle behind.
 */
#include <windows.h>

#include "platform/file_handle.h"

namespace quorin::platform {

std::error_code FileHandle::close() {
    if (!valid()) {
        return {};
    }
    if (!::CloseHandle(reinterpret_cast<HANDLE>(release()))) {
        return {static_cast<int>(::GetLastError()), std::system_category()};
    }
    return {};
}

}  // namespace quorin::platform
