#include "service/publisher_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "service/publisher.h"

namespace quorin::service {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// Unique within the host for as long as it matters: the process id and a counter. A leftover
// of a run that died is removed by the next publish with everything else it did not publish.
std::string temporaryName() {
    static std::atomic<unsigned> counter{0};
    return ".quorin-publish-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Removes a temporary file that was not renamed into place.
class TemporaryFile {
  public:
    TemporaryFile(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!name_.empty()) {
            ::unlinkat(folder_, name_.c_str(), 0);
        }
    }

    const std::string& name() const { return name_; }
    void placed() { name_.clear(); }

  private:
    int folder_;
    std::string name_;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

bool statAt(int folder, const std::string& name, struct stat& status) {
    return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool sameSizeAndTime(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            throwErrno("cannot write", path);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// From `offset` on with read and write, where the kernel cannot copy between the two files.
void copyByReading(int source, int target, off_t offset, off_t end, const fs::path& path) {
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kCopyPiece);
    while (offset < end) {
        const auto wanted =
            std::min<std::size_t>(kCopyPiece, static_cast<std::size_t>(end - offset));
        const ssize_t got = ::pread(source, buffer.get(), wanted, offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throwErrno("cannot read the source of", path);
        }
        if (got == 0) {
            return;  // the file shrank: the set's second listing tells
        }
        writeAll(target, buffer.get(), static_cast<std::size_t>(got), path);
        offset += got;
    }
}

void copyBytes(int source, int target, off_t size, const fs::path& path) {
    off_t offset = 0;
    while (offset < size) {
        const auto wanted = static_cast<std::size_t>(std::min<off_t>(size - offset, 1 << 30));
        const ssize_t copied = ::copy_file_range(source, &offset, target, nullptr, wanted, 0);
        if (copied < 0 && errno == EINTR) {
            continue;
        }
        if (copied < 0 &&
            (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            copyByReading(source, target, offset, size, path);
            return;
        }
        if (copied < 0) {
            throwErrno("cannot copy into", path);
        }
        if (copied == 0) {
            return;  // as above
        }
    }
}

// On the disk before it is renamed into place, so that a crash leaves the old file or the new
// one under the name, never an empty one.
void syncToDisk(const UniqueFd& fd, const fs::path& path) {
    if (::fsync(fd.get()) != 0) {
        throwErrno("cannot sync", path);
    }
}

}  // namespace

PublisherFolder::PublisherFolder(UniqueFd fd, fs::path path)
    : fd_(std::move(fd)), path_(std::move(path)) {}

PublisherFolder PublisherFolder::open(const fs::path& path) {
    fs::create_directories(path);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        throwErrno("cannot open the folder", path);
    }
    return PublisherFolder(std::move(fd), path);
}

PublisherFolder PublisherFolder::child(const std::string& name) const {
    const fs::path path = path_ / name;
    const bool made = ::mkdirat(fd_.get(), name.c_str(), kFolderMode) == 0;
    if (!made && errno != EEXIST) {
        throwErrno("cannot make the folder", path);
    }
    UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR) {
            throw PublishError(path.string() + " is not a folder (a symbolic link is refused)");
        }
        throwErrno("cannot open the folder", path);
    }
    // The folder is served: its mode must not depend on the publisher's umask.
    if (made && ::fchmod(fd.get(), kFolderMode) != 0) {
        throwErrno("cannot set the mode of", path);
    }
    return PublisherFolder(std::move(fd), path);
}

std::vector<std::string> PublisherFolder::names() const {
    // The directory stream takes its descriptor over; ours stays open for the other calls.
    const int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        throwErrno("cannot read the folder", path_);
    }
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
    if (!dir) {
        ::close(copy);
        throwErrno("cannot read the folder", path_);
    }
    ::rewinddir(dir.get());  // the copy shares the offset an earlier listing left at the end
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
        errno = 0;
    }
    if (errno != 0) {
        throwErrno("cannot read the folder", path_);
    }
    return names;
}

void PublisherFolder::remove(const std::string& name) const {
    if (::unlinkat(fd_.get(), name.c_str(), 0) == 0 || errno == ENOENT) {
        return;
    }
    if (errno != EISDIR) {
        throwErrno("cannot remove", path_ / name);
    }
    {
        UniqueFd fd(
            ::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            throwErrno("cannot open the folder", path_ / name);
        }
        const PublisherFolder inner(std::move(fd), path_ / name);
        for (const std::string& innerName : inner.names()) {
            inner.remove(innerName);
        }
    }
    if (::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        throwErrno("cannot remove", path_ / name);
    }
}

void PublisherFolder::replace(const std::string& from, const std::string& to) const {
    struct stat status {};
    if (statAt(fd_.get(), to, status) && S_ISDIR(status.st_mode)) {
        remove(to);
    }
    if (::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) != 0) {
        throwErrno("cannot rename into place", path_ / to);
    }
}

void PublisherFolder::writeFile(const std::string& name, std::string_view content) const {
    TemporaryFile temporary(fd_.get(), temporaryName());
    const fs::path path = path_ / name;
    UniqueFd fd(::openat(fd_.get(), temporary.name().c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (!fd) {
        throwErrno("cannot create a file beside", path);
    }
    if (::fchmod(fd.get(), kFileMode) != 0) {
        throwErrno("cannot set the mode of", path);
    }
    writeAll(fd.get(), content.data(), content.size(), path);
    syncToDisk(fd, path);
    replace(temporary.name(), name);
    temporary.placed();
}

bool PublisherFolder::tryLink(int source, const std::string& temporary) const {
    // The descriptor's own file, by its /proc name: linkat's AT_EMPTY_PATH would need a
    // privilege, this does not, and no path in the data folder is looked up again.
    const std::string procPath = "/proc/self/fd/" + std::to_string(source);
    if (::linkat(AT_FDCWD, procPath.c_str(), fd_.get(), temporary.c_str(), AT_SYMLINK_FOLLOW) ==
        0) {
        return true;
    }
    // Another file system, links refused to this user or by the file system, no /proc, too many
    // links, the file deleted meanwhile: a copy does instead.
    if (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == ENOENT ||
        errno == EOPNOTSUPP) {
        return false;
    }
    throwErrno("cannot link a file into", path_);
}

void PublisherFolder::copy(int source, const std::string& temporary) const {
    const fs::path path = path_ / temporary;
    struct stat status {};
    if (::fstat(source, &status) != 0) {
        throwErrno("cannot read the source of", path);
    }
    UniqueFd fd(::openat(fd_.get(), temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (!fd) {
        throwErrno("cannot create", path);
    }
    if (::fchmod(fd.get(), kFileMode) != 0) {
        throwErrno("cannot set the mode of", path);
    }
    copyBytes(source, fd.get(), status.st_size, path);
    const timespec times[2] = {status.st_atim, status.st_mtim};
    if (::futimens(fd.get(), times) != 0) {
        throwErrno("cannot set the time of", path);
    }
    syncToDisk(fd, path);
}

PublisherFolder::Placement PublisherFolder::place(const std::string& name, int source) const {
    struct stat wanted {};
    if (::fstat(source, &wanted) != 0) {
        throwErrno("cannot read the source of", path_ / name);
    }
    struct stat present {};
    const bool exists = statAt(fd_.get(), name, present) && S_ISREG(present.st_mode);
    if (exists && sameFile(present, wanted)) {
        return Placement::Kept;
    }
    TemporaryFile temporary(fd_.get(), temporaryName());
    Placement placement = Placement::Linked;
    if (!tryLink(source, temporary.name())) {
        if (exists && sameSizeAndTime(present, wanted)) {
            return Placement::Kept;
        }
        copy(source, temporary.name());
        placement = Placement::Copied;
    }
    replace(temporary.name(), name);
    temporary.placed();
    return placement;
}

}  // namespace quorin::service
