#pragma once

// Watches folders for files that are written, moved in, created, removed or whose attributes
// change (inotify), and reports each change from a thread of its own. Only the folders given
// are watched, not folders below them.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "service/unique_fd.h"

namespace quorin::service {

struct WatchEvent {
    enum class Kind {
        Changed,      // written and closed, moved in, or its attributes (times, mode) changed
        Created,      // a new name; a file being written is Changed once it is closed
        Removed,      // deleted or moved away, a folder too
        FolderAdded,  // a folder made or moved in
        Overflow,     // changes were lost: whatever is watched may have changed
    };
    Kind kind = Kind::Changed;
    std::filesystem::path folder;  // the watched folder, as given to watch(); empty with Overflow
    std::string name;              // the file or folder in it
};

class FileWatcher {
  public:
    using Handler = std::function<void(const WatchEvent&)>;

    // Starts the thread that calls `handler`, one event after another. Throws
    // std::system_error when the system cannot watch files.
    explicit FileWatcher(Handler handler);
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;
    // Stops the thread; no event is reported afterwards.
    ~FileWatcher();

    // Adds `folder` (following a symbolic link to it); false, and a log line, when it cannot be
    // watched, e.g. beyond the system's limit of watches. Watching a folder again is harmless.
    bool watch(const std::filesystem::path& folder);

  private:
    void run(std::stop_token stop);
    void report(const char* buffer, std::size_t length);

    Handler handler_;
    UniqueFd inotify_;
    UniqueFd wake_;  // an eventfd that ends the wait for events
    std::mutex mutex_;
    std::map<int, std::filesystem::path> folders_;  // by watch descriptor
    std::jthread thread_;
};

}  // namespace quorin::service
