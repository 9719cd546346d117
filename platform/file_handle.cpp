/*
 * Move-assigns a FileHandle: closes the current handle, then takes over the other's.
 */
#include "platform/file_handle.h"

namespace quorin::platform {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close();
        native_ = std::exchange(other.native_, kNone);
    }
    return *this;
}

}  // namespace quorin::platform
