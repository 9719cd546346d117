/*
 * Takes an exclusive, non-blocking flock on the data folder's own descriptor and keeps it for the
 * life of the DataFolderLock. When another process holds it, the constructor reads /proc/locks,
 * finds the line for the folder's device and inode with flockHolder, and builds the DataFolderBusy
 * message naming the holder's process id when one is found.
 */
#include "service/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace quorin::service {
namespace {

namespace fs = std::filesystem;

// Splits on runs of blanks and tabs and skips leading ones: " 1:  FLOCK" gives "1:" and "FLOCK".
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    while (true) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) {
            return found;
        }
        line.remove_prefix(start);
        const std::size_t end = line.find_first_of(" \t");
        found.push_back(line.substr(0, end));
        if (end == std::string_view::npos) {
            return found;
        }
        line.remove_prefix(end);
    }
}

// The file as /proc/locks names it: the device's major and minor in hex, then the inode.
std::string lockedFileText(dev_t device, ino_t inode) {
    char text[64];
    // Example: device 8:1 and inode 1234 give "08:01:1234"; larger numbers print with more hex
    // digits.
    std::snprintf(text, sizeof text, "%02x:%02x:%" PRIuMAX, ::major(device), ::minor(device),
                  static_cast<std::uintmax_t>(inode));
    return text;
}

std::string procLocks() {
    // When /proc/locks cannot be read, the text is empty and no holder is named.
    std::ifstream in("/proc/locks");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string busyMessage(const fs::path& folder, std::optional<pid_t> holder) {
    const std::string who =
        holder ? "the service with process id " + std::to_string(*holder) : "another service";
    return "the data folder " + folder.string() + " is in use by " + who +
           "; one service per data folder, as a second would replace the first one's digest "
           "cache";
}

}  // namespace

std::optional<pid_t> flockHolder(std::string_view locks, dev_t device, ino_t inode) {
    const std::string file = lockedFileText(device, inode);
    while (!locks.empty()) {
        const std::size_t end = locks.find('\n');
        const std::vector<std::string_view> line = words(locks.substr(0, end));
        // The rest is cut off before this line is looked at; a last line without a line end is
        // still read.
        locks = end == std::string_view::npos ? std::string_view() : locks.substr(end + 1);
        // "1: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> 0 EOF"; a waiter's line has
        // "->" after the number and holds nothing.
        if (line.size() < 6 || line[1] != "FLOCK" || line[5] != file) {
            continue;
        }
        pid_t pid = 0;
        const auto [next, error] = std::from_chars(line[4].begin(), line[4].end(), pid);
        // The whole field must be a number above 0, so a 0 from another PID namespace is passed
        // over and a later line may still name a holder.
        if (error == std::errc() && next == line[4].end() && pid > 0) {
            return pid;
        }
    }
    return std::nullopt;
}

DataFolderLock::DataFolderLock(const fs::path& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + folder.string());
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting; an interrupted
    // call is simply tried again.
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot lock " + folder.string());
        }
        struct stat status {};
        std::optional<pid_t> holder;
        // When fstat fails the message names no holder.
        if (::fstat(fd_.get(), &status) == 0) {
            holder = flockHolder(procLocks(), status.st_dev, status.st_ino);
        }
        throw DataFolderBusy(busyMessage(folder, holder));
    }
}

}  // namespace quorin::service
