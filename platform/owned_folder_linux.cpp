#include "platform/owned_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_descriptor.h"

namespace quorin::platform {
namespace fs = std::filesystem;
namespace {

// Read access is needed to list the folder; O_NOFOLLOW with O_DIRECTORY makes a link fail.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A folder that was replaced by a link or a file while it was being removed is tried again
// this often before the removal gives up.
constexpr int kRemoveAttempts = 4;

int fdOf(const FileHandle& handle) {
    return static_cast<int>(handle.get());
}

std::error_code lastError() {
    return {errno, std::system_category()};
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Whether `gid` is the user's private group: the user's primary group, named after the user,
// with no other members. Desktop systems give each user one and a umask of 002 (pam_umask's
// usergroups rule), so folders made by earlier versions are group-writable and still no one
// else's.
bool isPrivateGroup(gid_t gid) {
    const long size = std::max(::sysconf(_SC_GETPW_R_SIZE_MAX), ::sysconf(_SC_GETGR_R_SIZE_MAX));
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384) * 4);
    struct passwd user {};
    struct passwd* userFound = nullptr;
    if (::getpwuid_r(::geteuid(), &user, buffer.data(), buffer.size(), &userFound) != 0 ||
        userFound == nullptr || user.pw_gid != gid) {
        return false;
    }
    const std::string userName = user.pw_name;
    struct group group {};
    struct group* groupFound = nullptr;
    if (::getgrgid_r(gid, &group, buffer.data(), buffer.size(), &groupFound) != 0 ||
        groupFound == nullptr || userName != group.gr_name) {
        return false;
    }
    for (char** member = group.gr_mem; *member != nullptr; ++member) {
        if (userName != *member) {
            return false;
        }
    }
    return true;
}

// Why the folder open at `fd` is not safely the user's, or empty when it is.
std::string unsafeReason(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return std::string("it cannot be inspected: ") + std::strerror(errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        return "it is not a folder";
    }
    if (status.st_uid != ::geteuid()) {
        return "it belongs to another user (uid " + std::to_string(status.st_uid) + ")";
    }
    const bool othersWrite = (status.st_mode & S_IWOTH) != 0;
    const bool groupWrites = (status.st_mode & S_IWGRP) != 0 && !isPrivateGroup(status.st_gid);
    if (othersWrite || groupWrites) {
        return "other users can write in it (mode " + octal(status.st_mode) + ")";
    }
    return {};
}

// Why opening `name` in `parentFd` as a folder failed with `error`, as the user reads it.
std::string openFailure(int parentFd, const char* name, int error) {
    struct stat status {};
    if (::fstatat(parentFd, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(status.st_mode)) {
            return "it is a symbolic link";
        }
        if (!S_ISDIR(status.st_mode)) {
            return "it is not a folder";
        }
    }
    if (error == ENOENT) {
        return "it does not exist";
    }
    return std::string("it cannot be opened: ") + std::strerror(error);
}

UnsafeFolder refusal(const fs::path& path, const std::string& reason) {
    return UnsafeFolder("Refusing the folder " + path.string() + ": " + reason);
}

// The folder `name` in `parentFd`, checked; nullopt when nothing is there and `missingIsFine`.
std::optional<FileDescriptor> openChecked(int parentFd, const char* name, const fs::path& path,
                                          bool missingIsFine) {
    FileDescriptor fd(::openat(parentFd, name, kFolderFlags));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ENOENT && missingIsFine) {
            return std::nullopt;
        }
        throw refusal(path, openFailure(parentFd, name, error));
    }
    if (const std::string reason = unsafeReason(fd.get()); !reason.empty()) {
        throw refusal(path, reason);
    }
    return fd;
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// The entries of the folder open at `fd`, from its start whatever was read of it before.
std::vector<std::string> namesIn(int fd, const fs::path& path) {
    FileDescriptor copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) {
        throw fs::filesystem_error("list folder", path, lastError());
    }
    std::unique_ptr<DIR, DirectoryCloser> directory(::fdopendir(copy.get()));
    if (!directory) {
        throw fs::filesystem_error("list folder", path, lastError());
    }
    copy.release();  // the directory stream owns it now
    ::rewinddir(directory.get());
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
        errno = 0;
    }
    if (errno != 0) {
        throw fs::filesystem_error("list folder", path, lastError());
    }
    return names;
}

void removeAt(int parentFd, const std::string& name, const fs::path& path) {
    for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
        // Anything but a folder (a file, a link, a socket) goes with its name alone.
        if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) {
            return;
        }
        const int unlinkError = errno;
        if (unlinkError != EISDIR && unlinkError != EPERM) {
            throw fs::filesystem_error("remove", path, lastError());
        }
        FileDescriptor folder(::openat(parentFd, name.c_str(), kFolderFlags));
        if (!folder.valid()) {
            if (errno == ENOENT) {
                return;
            }
            if ((errno == ELOOP || errno == ENOTDIR) && unlinkError == EISDIR) {
                continue;  // no folder any more: its name alone goes
            }
            if (errno == ELOOP || errno == ENOTDIR) {
                errno = unlinkError;  // a file that may not be removed
            }
            throw fs::filesystem_error("remove", path, lastError());
        }
        struct stat status {};
        if (::fstat(folder.get(), &status) != 0) {
            throw fs::filesystem_error("remove", path, lastError());
        }
        if (status.st_uid != ::geteuid()) {
            throw fs::filesystem_error("remove", path,
                                       std::make_error_code(std::errc::operation_not_permitted));
        }
        for (const std::string& child : namesIn(folder.get(), path)) {
            removeAt(folder.get(), child, path / child);
        }
        if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
            return;
        }
        throw fs::filesystem_error("remove", path, lastError());
    }
    throw fs::filesystem_error("remove", path,
                               std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace

std::optional<OwnedFolder> OwnedFolder::openIfPresent(const fs::path& path) {
    const fs::path folder = path.has_filename() ? path : path.parent_path();
    const fs::path parentPath = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
    FileDescriptor parent(::open(parentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw refusal(path,
                      std::string("its parent folder cannot be opened: ") + std::strerror(errno));
    }
    std::optional<FileDescriptor> fd =
        openChecked(parent.get(), folder.filename().c_str(), folder, true);
    if (!fd) {
        return std::nullopt;
    }
    return OwnedFolder(FileHandle(fd->release()), folder);
}

OwnedFolder OwnedFolder::makeChild(const std::string& name) const {
    return madeIn(handle_.get(), path_ / name);
}

OwnedFolder OwnedFolder::makeIn(const fs::path& parent, const std::string& name) {
    const FileDescriptor parentFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.valid()) {
        throw fs::filesystem_error("open folder", parent, lastError());
    }
    return madeIn(parentFd.get(), parent / name);
}

OwnedFolder OwnedFolder::madeIn(FileHandle::Native parent, const fs::path& path) {
    const int parentFd = static_cast<int>(parent);
    const std::string name = path.filename().string();
    if (::mkdirat(parentFd, name.c_str(), 0700) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("create folder", path, lastError());
    }
    return OwnedFolder(FileHandle(openChecked(parentFd, name.c_str(), path, false)->release()),
                       path);
}

std::vector<std::string> OwnedFolder::entryNames() const {
    return namesIn(fdOf(handle_), path_);
}

bool OwnedFolder::holdsPlainFile(const std::string& name) const {
    struct stat status {};
    return ::fstatat(fdOf(handle_), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(status.st_mode);
}

void OwnedFolder::remove(const std::string& name) const {
    removeAt(fdOf(handle_), name, path_ / name);
}

void OwnedFolder::removeEmptyFolder(const std::string& name) const {
    if (::unlinkat(fdOf(handle_), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        throw fs::filesystem_error("remove", path_ / name, lastError());
    }
}

}  // namespace quorin::platform
