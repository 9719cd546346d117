#pragma once

// One process at a time: an exclusive flock on a file in a folder. The kernel drops the lock when
// its process ends, however it ends, so a killed process never blocks the next one.
//
// flock belongs to the open file, so two locks taken in one process exclude each other too;
// callers that want the threads of one process to take turns arrange that themselves.

#include <optional>
#include <string>

#include "platform/file_descriptor.h"

namespace quorin::platform {

class FileLock {
public:
    // Takes the lock on the file `name` in the folder open at `folderFd`, making the file
    // (owner-only, never through a link) when it is missing. nullopt when another holds it.
    // Throws std::system_error when the file cannot be made or locked.
    static std::optional<FileLock> tryTake(int folderFd, const std::string& name);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Removes the file's name while the lock is still held, then lets go. A taker that opened
    // the file before sees the name gone and takes a new file instead, so no two hold a lock at
    // once and no lock file is left behind.
    ~FileLock();

private:
    FileLock(FileDescriptor folder, FileDescriptor file, std::string name);

    FileDescriptor folder_;
    FileDescriptor file_;
    std::string name_;
};

}  // namespace quorin::platform
