/*
 * Linux side of ExclusiveFile on raw descriptors: createAfresh unlinks the name and recreates it
 * with O_EXCL and O_NOFOLLOW, openToAppend opens without following a link and checks with fstat
 * for a regular file with a single link, and write loops until every byte is out.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/exclusive_file.h"

namespace quorin::platform {
namespace {

std::error_code lastError() {
    return {errno, std::system_category()};
}

}  // namespace

ExclusiveFile ExclusiveFile::createAfresh(const std::filesystem::path& path,
                                          std::error_code& error) {
    // A missing name is fine; unlink removes a symlink itself, not its target, and any other
    // failure stops before creating.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = lastError();
        return {};
    }
    // O_EXCL makes the open fail if anything appeared at the name since the unlink, rather than
    // opening it.
    FileHandle file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.valid()) {
        error = lastError();
        return {};
    }
    return ExclusiveFile(std::move(file));
}

ExclusiveFile ExclusiveFile::openToAppend(const std::filesystem::path& path,
                                          std::error_code& error, std::string& refusal) {
    FileHandle file(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!file.valid() || ::fstat(static_cast<int>(file.get()), &status) != 0) {
        error = lastError();
        return {};
    }
    // st_nlink above 1 means another hard link shares the inode, so appended bytes would show
    // there too.
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1) {
        refusal = kNotPlainFile;
        return {};
    }
    return ExclusiveFile(std::move(file));
}

std::error_code ExclusiveFile::write(const char* data, std::size_t size, std::size_t& written) {
    written = 0;
    while (written < size) {
        const ssize_t wrote =
            ::write(static_cast<int>(handle_.get()), data + written, size - written);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote < 0) {
            return lastError();
        }
        // A write of zero bytes would otherwise repeat forever, so it ends the loop as an I/O
        // error.
        if (wrote == 0) {
            return std::make_error_code(std::errc::io_error);
        }
        written += static_cast<std::size_t>(wrote);
    }
    return {};
}

}  // namespace quorin::platform
