/*
 * POSIX versions of the plain-file operations. Errors are errno values wrapped in the system
 * category. Files are replaced relative to a folder descriptor; reads are capped and accept
 * regular files only; folders are made, moved and removed with single system calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/file_descriptor.h"
#include "platform/plain_files.h"

namespace quorin::platform {
namespace {

std::error_code errorOf(int value) {
    return {value, std::system_category()};
}

// `O_NOFOLLOW` affects only the last part of the path.
int noFollow(LinkAtName link) {
    return link == LinkAtName::kRefuse ? O_NOFOLLOW : 0;
}

}  // namespace

std::error_code replaceFileIn(const std::filesystem::path& folder, const std::string& fileName,
                              std::span<const std::string_view> pieces, FileAccess access,
                              LinkAtName link) {
    // An empty folder name means the working directory.
    const std::filesystem::path opened = folder.empty() ? "." : folder;
    // The `O_PATH` descriptor only anchors `replaceFile` to the folder; with `kRefuse`, a link at
    // the folder's name fails with ELOOP.
    const FileDescriptor folderFd(
        ::open(opened.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | noFollow(link)));
    if (!folderFd.valid()) {
        return errorOf(errno);
    }
    // `kOwnerOnly` gives 0600, `kEveryoneReads` gives 0644.
    const mode_t mode = access == FileAccess::kOwnerOnly ? 0600 : 0644;
    // A returned 0 becomes an error code that tests false.
    return errorOf(replaceFile(folderFd.get(), fileName, pieces, mode));
}

std::error_code readPlainFile(const std::filesystem::path& path, std::string& content,
                              LinkAtName link, std::size_t maxBytes) {
    const FileDescriptor file(
        ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | noFollow(link)));
    struct stat status {};
    // `fstat` checks the file that was actually opened, not whatever the name points to now.
    if (!file.valid() || ::fstat(file.get(), &status) != 0) {
        return errorOf(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return errorOf(EINVAL);
    }
    std::string read;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return errorOf(errno);
        }
        if (got == 0) {
            break;
        }
        // `read.size()` never exceeds `maxBytes`, so the subtraction cannot wrap: with a cap of
        // 100 and 90 bytes held, 20 more gives 20 > 10, which is EFBIG.
        if (static_cast<std::size_t>(got) > maxBytes - read.size()) {
            return errorOf(EFBIG);  // read no further than the cap
        }
        read.append(buffer, static_cast<std::size_t>(got));
    }
    // `content` is left untouched on every failure.
    content = std::move(read);
    return {};
}

std::error_code createNewFolder(const std::filesystem::path& path, FileAccess access) {
    // `mkdir` fails with EEXIST on any taken name, a link included.
    if (::mkdir(path.c_str(), access == FileAccess::kOwnerOnly ? 0700 : 0755) != 0) {
        return errorOf(errno);
    }
    return {};
}

std::error_code moveFolderToNewName(const std::filesystem::path& from,
                                    const std::filesystem::path& to, FileAccess access) {
    // `RENAME_NOREPLACE` gives EEXIST at a taken name; a file system that cannot honour it fails
    // the call.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        return errorOf(errno);
    }
    const FileDescriptor moved(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // If reopening or `fchmod` fails, the folder has already moved to `to`.
    if (!moved.valid() || ::fchmod(moved.get(), access == FileAccess::kOwnerOnly ? 0700 : 0755) != 0) {
        return errorOf(errno);
    }
    return {};
}

std::error_code removeEmptyFolder(const std::filesystem::path& path) {
    // An absent folder (ENOENT) counts as success.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
        return errorOf(errno);
    }
    return {};
}

}  // namespace quorin::platform
