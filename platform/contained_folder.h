#pragma once

// A folder below which files and folders are created without ever reaching outside it.
//
// Names handed in come from outside input (the entries of a downloaded archive), and the folder
// may already hold symbolic links, left by an earlier run or planted by someone else. So nothing
// here resolves a path as text: every step goes from an open folder to the next one (openat and
// O_NOFOLLOW on Linux; on Windows each folder is opened as a reparse point and held open without
// delete sharing, so none can be swapped for a link or junction while it is used), and the last
// name is opened the same way. A link met on the way is never followed; the operation fails
// instead (or, for the file itself, the link is replaced). Only the root folder's own path is
// resolved normally: the caller chose it. On Windows a component that names a device ("NUL",
// "COM1") or a stream ("a:b") is refused with EINVAL as well.
//
// Relative paths given to the operations are split at "/"; empty and "." components are skipped.
// A path with a root or with a ".." component is refused with EINVAL, whoever checked it before.
// Failures throw std::filesystem::filesystem_error naming the full path.

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_handle.h"

namespace quorin::platform {

// A regular file open for writing, closed when the object goes.
//
// Writes go straight to the kernel; callers that want fewer calls hand over larger pieces.
class OutputFile {
public:
    OutputFile(FileHandle handle, std::filesystem::path path);

    // Writes all of `data`. Throws filesystem_error when the kernel refuses it.
    void write(const char* data, std::size_t size);
    // Throws filesystem_error when closing reports an error; the file is closed either way.
    void close();

private:
    friend class ContainedFolder;  // names unnamed files through their handle

    FileHandle handle_;
    std::filesystem::path path_;
};

class ContainedFolder {
public:
    // Opens `root`, which must be an existing folder. Throws filesystem_error.
    explicit ContainedFolder(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return root_; }

    // Creates every missing folder of `relative` (like create_directories, but below the root
    // only). A component that exists as anything but a real folder, a link to a folder included,
    // makes it fail with the component's error (ENOTDIR, ELOOP, EEXIST).
    void createFolders(const std::filesystem::path& relative) const;

    // Whether anything stands at `relative`, links not followed: a file, a folder, a link
    // (dangling or not), or a non-folder in place of one of its parent folders. Only a path
    // that is clearly absent counts as free.
    bool isOccupied(const std::filesystem::path& relative) const;

    // Creates the file at `relative` afresh, with its missing parent folders. Whatever non-folder
    // stood at that name (a file, a hard link shared with a file elsewhere, a symbolic link) is
    // removed first rather than written through, so its old content anywhere else is never
    // touched. Permissions are rw for everyone, plus execute for the owner when
    // `ownerExecutable`, less the process's umask. Throws filesystem_error.
    OutputFile replaceFile(const std::filesystem::path& relative, bool ownerExecutable) const;

    // Creates a regular file that has no name yet (O_TMPFILE), on the root folder's file system,
    // with the permissions replaceFile gives. It vanishes when closed unless nameFile named it
    // first: content can be written in full before anything shows in the folder. Throws
    // filesystem_error naming `relative`, the name the file is meant for; a file system without
    // unnamed files fails with EOPNOTSUPP (or EISDIR on old kernels).
    OutputFile createUnnamedFile(const std::filesystem::path& relative, bool ownerExecutable) const;

    // Gives `file`, made by createUnnamedFile and still open, the name `relative` the way
    // replaceFile creates a file there: missing parent folders are made, and a non-folder at the
    // name is removed first. Throws filesystem_error as replaceFile does; EXDEV when the name's
    // folder lies on another file system than the root (a mount point below it).
    void nameFile(const std::filesystem::path& relative, const OutputFile& file) const;

    // Sets the last-write time of the regular file at `relative` to `localTime`, read as local
    // time of this machine (with tm_isdst -1, the time zone's rules decide about summer time).
    // The last-access time stays. False, with nothing changed, when no regular file is there or
    // the time cannot be represented.
    bool setLastWriteTime(const std::filesystem::path& relative, std::tm localTime) const;

private:
    std::filesystem::filesystem_error failure(const char* operation,
                                              const std::filesystem::path& relative,
                                              std::error_code error) const;

    FileHandle rootHandle_;
    std::filesystem::path root_;
};

}  // namespace quorin::platform
