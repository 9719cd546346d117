#pragma once

// Owners of kernel file handles and names, for code that works with descriptors directly.

#include <string>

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

}  // namespace quorin::platform
