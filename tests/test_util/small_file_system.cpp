/*
 * Mounts a tmpfs of a given size on a folder, recording a skip reason instead of throwing when the
 * mount is refused. The destructor detaches it only if it was mounted. makeReadOnly remounts it
 * read-only, and fillLeaving writes a filler file until the requested free space is left.
 */
#include "tests/test_util/small_file_system.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace quorin::test {

SmallFileSystem::SmallFileSystem(std::filesystem::path folder, std::uint64_t bytes)
    : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        skipReason_ = "cannot mount a small file system here (" + std::string(std::strerror(errno)) +
                      "); needs root";
        return;
    }
    mounted_ = true;
}

SmallFileSystem::~SmallFileSystem() {
    if (mounted_) {
        ::umount2(folder_.c_str(), MNT_DETACH);
    }
}

bool SmallFileSystem::makeReadOnly() {
    // A remount replaces the mount flags, so MS_NOSUID and MS_NODEV are given again. It always
    // fails when nothing was mounted.
    return mounted_ && ::mount("tmpfs", folder_.c_str(), "tmpfs",
                               MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
}

void SmallFileSystem::fillLeaving(std::uint64_t leftBytes) {
    struct statvfs status {};
    if (::statvfs(folder_.c_str(), &status) != 0) {
        throw std::runtime_error("statvfs failed for " + folder_.string());
    }
    // Free space in bytes: f_bavail blocks of f_frsize bytes, e.g. 256 blocks of 4096 is 1 MiB.
    const std::uint64_t available = static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
    // Already at or under the target: no filler is made.
    if (available <= leftBytes) {
        return;
    }
    const int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot make the filler in " + folder_.string());
    }
    // Written, not fallocated: tmpfs counts written pages, and the test needs them counted.
    const std::vector<char> block(65536, 'f');
    std::uint64_t toWrite = available - leftBytes;
    while (toWrite > 0) {
        // The last chunk is the remainder: with 70000 bytes to write, 65536 then 4464.
        const std::size_t chunk = toWrite < block.size() ? static_cast<std::size_t>(toWrite) : block.size();
        const ssize_t wrote = ::write(fd, block.data(), chunk);
        // A failed or empty write, such as one hitting a full tmpfs, ends the fill without
        // throwing.
        if (wrote <= 0) {
            break;
        }
        toWrite -= static_cast<std::uint64_t>(wrote);
    }
    ::close(fd);
}

}  // namespace quorin::test
