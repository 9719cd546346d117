#pragma once

// One service per data folder. A second service on the same folder would digest the same files
// and replace the first one's digest cache and CA file under it, so it refuses to start instead.
//
// The lock is an flock on the data folder itself, which the service may only read: no file is
// written for it, and the kernel lets it go when the process ends, however it ends. --publish
// takes none, so a publish runs beside the service.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "service/unique_fd.h"

namespace quorin::service {

// Another process holds the data folder.
class DataFolderBusy : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class DataFolderLock {
  public:
    // Locks `folder` for this process, for as long as the object lives. Throws DataFolderBusy,
    // naming the folder and, where the kernel tells, the holder's process id, when another
    // process holds it; std::system_error when the folder cannot be opened or locked.
    explicit DataFolderLock(const std::filesystem::path& folder);

  private:
    UniqueFd fd_;
};

// The process holding an flock on the file (`device`, `inode`), from the text of /proc/locks;
// empty when no line names one (a process of another PID namespace shows as 0).
std::optional<pid_t> flockHolder(std::string_view locks, dev_t device, ino_t inode);

}  // namespace quorin::service
