#pragma once

// Owners of kernel file handles and names, for code that works with descriptors directly.

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quorin::platform {

// Owns one file descriptor and closes it when it goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports close's result as an errno value (0 when it succeeded or when
    // nothing was open).
    int close();
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// A file name inside an open folder that is removed on every way out unless release() is
// called, typically after the file was renamed into place.
class TemporaryName {
public:
    TemporaryName(int folderFd, std::string name) : folderFd_(folderFd), name_(std::move(name)) {}
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    ~TemporaryName();

    const std::string& name() const { return name_; }
    void release() { name_.clear(); }

private:
    int folderFd_;
    std::string name_;
};

// Writes all of `data`, retrying after interruptions. False with errno set when the kernel
// refuses.
bool writeAll(int fd, std::string_view data);

// Appends everything left to read from `fd` to `content`, retrying interrupted reads. False when
// a read fails (errno says why); what was read before stays in `content`.
bool readAll(int fd, std::string& content);

// Replaces `fileName` inside the open folder `folderFd` with `pieces` written one after another.
// The bytes go to a fresh temporary file (created exclusively, never through a link) that gets
// `mode`, is synced and is then renamed over the name: readers never see half a file, and a
// link planted at the name is replaced, not written through. 0, or the errno of the failing
// step; the temporary file never outlives a failure.
int replaceFile(int folderFd, const std::string& fileName,
                std::span<const std::string_view> pieces, mode_t mode);

}  // namespace quorin::platform
