#pragma once

// One process at a time: an exclusive lock on a file in a folder (flock on Linux; on Windows the
// file held open without sharing, deleted when closed). The system drops the lock when its
// process ends, however it ends, so a killed process never blocks the next one.
//
// The lock belongs to the open file, so two locks taken in one process exclude each other too;
// callers that want the threads of one process to take turns arrange that themselves.

#include <optional>
#include <string>

#include "platform/file_handle.h"
#include "platform/owned_folder.h"

namespace quorin::platform {

class FileLock {
public:
    // Takes the lock on the file `name` in `folder`, making the file (owner-only, never through
    // a link) when it is missing. nullopt when another holds it.
    // Throws std::system_error when the file cannot be made or locked.
    static std::optional<FileLock> tryTake(const OwnedFolder& folder, const std::string& name);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Removes the file's name while the lock is still held, then lets go. A taker that opened
    // the file before sees the name gone and takes a new file instead, so no two hold a lock at
    // once and no lock file is left behind.
    ~FileLock() { release(); }
    // The same now; a released lock holds nothing.
    void release();

private:
    FileLock(FileHandle folder, FileHandle file, std::string name);

    FileHandle folder_;
    FileHandle file_;
    std::string name_;
};

}  // namespace quorin::platform
