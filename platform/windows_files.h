#pragma once

// What the Windows twins of the file classes share: names are opened as themselves (a link or
// junction, any reparse point, is the entry that is opened, never its target), held open without
// delete sharing so that no one renames or replaces them while they are used, and deleted through
// their handle.

#include <windows.h>

#include <filesystem>
#include <system_error>

#include "platform/file_handle.h"

namespace quorin::platform::windows {

inline HANDLE native(const FileHandle& handle) {
    return reinterpret_cast<HANDLE>(handle.get());
}

struct EntryKind {
    bool exists = false;
    bool folder = false;
    bool link = false;  // a reparse point: symbolic link, junction, mount point
};

// Opens the entry at `path` itself; `flags` add to FILE_FLAG_OPEN_REPARSE_POINT and
// FILE_FLAG_BACKUP_SEMANTICS (folders need the latter). Invalid with `error` set on failure.
FileHandle openEntry(const std::filesystem::path& path, DWORD access, DWORD disposition,
                     DWORD flags, std::error_code& error,
                     DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE);
EntryKind kindOf(const FileHandle& handle);
// The entry at `path` itself; exists is false when nothing is there (or it cannot be asked).
EntryKind kindAt(const std::filesystem::path& path);
// Marks the entry open at `handle` (opened with DELETE access) for deletion when it is closed.
std::error_code deleteWhenClosed(const FileHandle& handle);
// Why the open folder is not safely the user's: another owner, or write access for others in its
// access list. Empty when it is the user's alone.
std::string foreignAccess(const FileHandle& handle);
// A security descriptor that gives the current user full control and no one else any access,
// inherited by what is made inside, for CreateDirectoryW and CreateFileW.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity();
    ~OwnerOnlySecurity();
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
    // Null when it could not be made: the caller then fails rather than make an open folder.
    SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace quorin::platform::windows
