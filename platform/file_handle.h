#pragma once

// An open file or folder of the operating system, closed when the owner goes: a descriptor on
// Linux, a HANDLE on Windows. Both systems mark "none" with -1 (INVALID_HANDLE_VALUE on
// Windows), so the value is kept as an integer wide enough for either.

#include <cstdint>
#include <system_error>
#include <utility>

namespace quorin::platform {

class FileHandle {
public:
    using Native = std::intptr_t;
    static constexpr Native kNone = -1;

    FileHandle() = default;
    explicit FileHandle(Native native) : native_(native) {}
    FileHandle(FileHandle&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { close(); }

    Native get() const { return native_; }
    bool valid() const { return native_ != kNone; }
    // Closes now; the system's error when closing failed (the handle is gone either way).
    std::error_code close();
    Native release() { return std::exchange(native_, kNone); }

private:
    Native native_ = kNone;
};

}  // namespace quorin::platform
