#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/file_descriptor.h"

namespace quorin::platform {
namespace {

// A holder that lets go between our open and our lock removes the name first; each time that
// happens the new file is tried. More than a few in a row means something is wrong.
constexpr int kTakeAttempts = 8;

bool sameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Whether the name `name` in `folderFd` still stands for the file open at `fileFd`.
bool stillNamed(int folderFd, const std::string& name, int fileFd) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fileFd, &held) == 0 &&
           ::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           sameFile(held, named);
}

std::system_error failure(const std::string& what) {
    return std::system_error(errno, std::system_category(), what);
}

}  // namespace

FileLock::FileLock(FileHandle folder, FileHandle file, std::string name)
    : folder_(std::move(folder)), file_(std::move(file)), name_(std::move(name)) {}

std::optional<FileLock> FileLock::tryTake(const OwnedFolder& owned, const std::string& name) {
    const int folderFd = static_cast<int>(owned.handle().get());
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
        FileDescriptor file(
            ::openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid()) {
            throw failure("cannot open the lock file " + name);
        }
        struct stat status {};
        if (::fstat(file.get(), &status) != 0) {
            throw failure("cannot inspect the lock file " + name);
        }
        if (!S_ISREG(status.st_mode)) {
            errno = EINVAL;
            throw failure("the lock file " + name + " is no plain file");
        }
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                return std::nullopt;
            }
            throw failure("cannot lock " + name);
        }
        if (stillNamed(folderFd, name, file.get())) {
            FileDescriptor folder(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
            if (!folder.valid()) {
                throw failure("cannot keep the folder of " + name);
            }
            return FileLock(FileHandle(folder.release()), FileHandle(file.release()), name);
        }
    }
    errno = EAGAIN;
    throw failure("the lock file " + name + " keeps changing");
}

void FileLock::release() {
    if (!file_.valid()) {
        return;  // moved from or released
    }
    const int folder = static_cast<int>(folder_.get());
    if (stillNamed(folder, name_, static_cast<int>(file_.get()))) {
        ::unlinkat(folder, name_.c_str(), 0);
    }
    file_.close();
    folder_.close();
}

}  // namespace quorin::platform
