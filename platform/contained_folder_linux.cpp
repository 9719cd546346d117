#include "platform/contained_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_descriptor.h"
#include "platform/relative_path.h"

namespace quorin::platform {
namespace {

// Folders are only ever used as the starting point of the next *at() call, so O_PATH suffices
// and no read permission on them is needed. O_NOFOLLOW with O_DIRECTORY makes a link fail.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::error_code lastError() {
    return {errno, std::system_category()};
}

// rw for everyone, plus execute for the owner, less the umask (which the kernel applies).
mode_t fileMode(bool ownerExecutable) {
    return ownerExecutable ? 0766 : 0666;
}

int fdOf(const FileHandle& handle) {
    return static_cast<int>(handle.get());
}

// Opens the folder made of the first `count` parts, one component at a time, and answers its
// descriptor: the root's own, or one kept in `holder`. -1 with `error` set when a component is
// missing (and not to be created) or is not a real folder.
int descend(int rootFd, const std::vector<std::filesystem::path>& parts, std::size_t count,
            bool create, FileDescriptor& holder, std::error_code& error) {
    int folder = rootFd;
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = parts[i].c_str();
        if (create && ::mkdirat(folder, name, 0777) != 0 && errno != EEXIST) {
            error = lastError();
            return -1;
        }
        FileDescriptor next(::openat(folder, name, kFolderFlags));
        if (!next.valid()) {
            error = lastError();
            return -1;
        }
        holder = std::move(next);
        folder = holder.get();
    }
    return folder;
}

// Opens the parent folder of `relative`, making missing ones, and removes the non-folder
// standing at its last component, which `name` gets. Answers the folder's descriptor (the
// root's own, or one kept in `holder`). Throws filesystem_error.
int clearName(const ContainedFolder& contained, int rootFd, const std::filesystem::path& relative,
              FileDescriptor& holder, std::string& name) {
    const auto failure = [&](const char* operation, std::error_code error) {
        return std::filesystem::filesystem_error(operation, contained.root() / relative, error);
    };
    std::error_code error;
    auto parts = containedComponents(relative, error);
    if (!error && parts.empty()) {
        error = std::make_error_code(std::errc::is_a_directory);
    }
    if (error) {
        throw failure("create file", error);
    }
    const int folder = descend(rootFd, parts, parts.size() - 1, true, holder, error);
    if (folder < 0) {
        throw failure("create folders", error);
    }
    name = parts.back().native();
    // Truncating in place would write through a hard link into a file outside the folder; a new
    // inode cannot. A folder at the name makes unlinkat fail with EISDIR, which is the answer.
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
        throw failure("replace file", lastError());
    }
    return folder;
}

}  // namespace

OutputFile::OutputFile(FileHandle handle, std::filesystem::path path)
    : handle_(std::move(handle)), path_(std::move(path)) {}

void OutputFile::write(const char* data, std::size_t size) {
    if (!writeAll(fdOf(handle_), std::string_view(data, size))) {
        throw std::filesystem::filesystem_error("write", path_, lastError());
    }
}

void OutputFile::close() {
    if (const std::error_code error = handle_.close()) {
        throw std::filesystem::filesystem_error("close", path_, error);
    }
}

ContainedFolder::ContainedFolder(const std::filesystem::path& root)
    : rootHandle_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), root_(root) {
    if (!rootHandle_.valid()) {
        throw std::filesystem::filesystem_error("open folder", root_, lastError());
    }
}

std::filesystem::filesystem_error ContainedFolder::failure(const char* operation,
                                                           const std::filesystem::path& relative,
                                                           std::error_code error) const {
    return std::filesystem::filesystem_error(operation, root_ / relative, error);
}

void ContainedFolder::createFolders(const std::filesystem::path& relative) const {
    std::error_code error;
    const auto parts = containedComponents(relative, error);
    FileDescriptor holder;
    if (error || descend(fdOf(rootHandle_), parts, parts.size(), true, holder, error) < 0) {
        throw failure("create folders", relative, error);
    }
}

bool ContainedFolder::isOccupied(const std::filesystem::path& relative) const {
    std::error_code error;
    const auto parts = containedComponents(relative, error);
    if (error) {
        throw failure("look up", relative, error);
    }
    if (parts.empty()) {
        return true;  // the root itself
    }
    FileDescriptor holder;
    const int folder = descend(fdOf(rootHandle_), parts, parts.size() - 1, false, holder, error);
    if (folder < 0) {
        return error != std::errc::no_such_file_or_directory;
    }
    struct stat status {};
    if (::fstatat(folder, parts.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        return true;
    }
    return errno != ENOENT;
}

OutputFile ContainedFolder::replaceFile(const std::filesystem::path& relative,
                                        bool ownerExecutable) const {
    FileDescriptor holder;
    std::string name;
    const int folder = clearName(*this, fdOf(rootHandle_), relative, holder, name);
    // O_EXCL: should anything appear at the name meanwhile, a link above all, fail rather than
    // open it.
    FileDescriptor file(::openat(folder, name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 fileMode(ownerExecutable)));
    if (!file.valid()) {
        throw failure("create file", relative, lastError());
    }
    return OutputFile(FileHandle(file.release()), root_ / relative);
}

OutputFile ContainedFolder::createUnnamedFile(const std::filesystem::path& relative,
                                              bool ownerExecutable) const {
    FileDescriptor file(
        ::openat(fdOf(rootHandle_), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, fileMode(ownerExecutable)));
    if (!file.valid()) {
        throw failure("create file", relative, lastError());
    }
    return OutputFile(FileHandle(file.release()), root_ / relative);
}

void ContainedFolder::nameFile(const std::filesystem::path& relative,
                               const OutputFile& file) const {
    FileDescriptor holder;
    std::string name;
    const int folder = clearName(*this, fdOf(rootHandle_), relative, holder, name);
    // The descriptor's /proc entry links without privileges, where AT_EMPTY_PATH would need
    // CAP_DAC_READ_SEARCH. linkat never replaces: should anything appear at the name meanwhile,
    // it fails with EEXIST, as the exclusive create of replaceFile does.
    const std::string source = "/proc/self/fd/" + std::to_string(fdOf(file.handle_));
    if (::linkat(AT_FDCWD, source.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        throw failure("create file", relative, lastError());
    }
}

bool ContainedFolder::setLastWriteTime(const std::filesystem::path& relative,
                                       std::tm localTime) const {
    std::error_code error;
    const auto parts = containedComponents(relative, error);
    if (error || parts.empty()) {
        return false;
    }
    FileDescriptor holder;
    const int folder = descend(fdOf(rootHandle_), parts, parts.size() - 1, false, holder, error);
    if (folder < 0) {
        return false;
    }
    const char* name = parts.back().c_str();
    struct stat status {};
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    localTime.tm_isdst = -1;
    errno = 0;
    const std::time_t utc = std::mktime(&localTime);
    // -1 is also a real second (just before 1970), so only errno tells a failure apart.
    if (utc == static_cast<std::time_t>(-1) && errno != 0) {
        return false;
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, {utc, 0}};
    return ::utimensat(folder, name, times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace quorin::platform
