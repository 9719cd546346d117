/*
 * Descriptor-level helpers for Linux: FileDescriptor and TemporaryName own a descriptor and a
 * name, writeAll and readAll repeat interrupted system calls, and replaceFile combines them to
 * swap a file's contents in one step. replaceFile creates a hidden, randomly named file beside the
 * target, then writes, syncs and closes it before renaming it over the target. TemporaryName
 * unlinks that file on every early return, and release() after the rename stops it.
 */
#include "platform/file_descriptor.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace quorin::platform {

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

// Closing first keeps the old descriptor from leaking; the self check stops a self move from
// closing the descriptor it would keep.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    close();
}

int FileDescriptor::close() {
    if (fd_ < 0) {
        return 0;
    }
    // Linux releases the descriptor even when close fails, so it is never retried.
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
}

TemporaryName::~TemporaryName() {
    if (!name_.empty()) {
        ::unlinkat(folderFd_, name_.c_str(), 0);
    }
}

namespace {

// "." + the name + 16 random hex digits: free of collisions in practice; O_EXCL refuses a taken one.
std::string temporaryNameFor(const std::string& fileName) {
    std::array<unsigned char, 8> random{};
    // GRND_NONBLOCK makes getrandom fail instead of waiting when no randomness is ready; the
    // process id's bytes then fill the 8 bytes, and O_EXCL plus the retries in replaceFile cope
    // with a taken name.
    if (::getrandom(random.data(), random.size(), GRND_NONBLOCK) !=
        static_cast<ssize_t>(random.size())) {
        const auto pid = static_cast<unsigned long>(::getpid());
        for (std::size_t i = 0; i < random.size(); ++i) {
            random[i] = static_cast<unsigned char>(pid >> (8 * (i % sizeof pid)));
        }
    }
    // For "config" this yields ".config-" and 16 hex digits, such as ".config-0a1b2c3d4e5f6071".
    std::string name = "." + fileName + "-";
    char pair[3];
    for (const unsigned char byte : random) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        name += pair;
    }
    return name;
}

}  // namespace

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // After a short write only the written part is dropped, so the rest goes out in the next
        // round.
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool readAll(int fd, std::string& content) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means end of file and answers true; a negative result answers false with errno left
        // set.
        if (got <= 0) {
            return got == 0;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

int replaceFile(int folderFd, const std::string& fileName,
                std::span<const std::string_view> pieces, mode_t mode) {
    FileDescriptor file;
    std::string name;
    // Up to 8 names are tried; only EEXIST moves on to a new name, and any other error returns at
    // once.
    for (int attempt = 0; attempt < 8 && !file.valid(); ++attempt) {
        name = temporaryNameFor(fileName);
        file = FileDescriptor(::openat(folderFd, name.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid() && errno != EEXIST) {
            return errno;
        }
    }
    if (!file.valid()) {
        return EEXIST;
    }
    // Made only after the open succeeded, so the name it may remove is one this call created.
    TemporaryName temporary(folderFd, name);
    // The umask must not decide who may read the result.
    if (::fchmod(file.get(), mode) != 0) {
        return errno;
    }
    for (const std::string_view piece : pieces) {
        if (!writeAll(file.get(), piece)) {
            return errno;
        }
    }
    // Syncing before the rename puts the contents on disk before the name points at them, so a
    // crash leaves the old file or the complete new one.
    if (::fsync(file.get()) != 0) {
        return errno;
    }
    // close can report a write error that was held back, so its result counts as well.
    if (const int error = file.close(); error != 0) {
        return error;
    }
    if (::renameat(folderFd, temporary.name().c_str(), folderFd, fileName.c_str()) != 0) {
        return errno;
    }
    // After the rename the temporary name is gone; release keeps the destructor from unlinking
    // whatever might use that name later.
    temporary.release();
    return 0;
}

}  // namespace quorin::platform
