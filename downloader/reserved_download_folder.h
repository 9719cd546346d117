#pragma once

// The download folder, reserved for one run from the moment it is taken until the object goes.
//
// Two runs in one folder would write the same files and delete each other's work, and the last
// one's removal of the folder would take a running download with it. So a run takes the folder
// before it writes anything in it:
// - runs of other processes (the program started twice) are kept out by an exclusive flock on
//   the folder's run lock file (kRunLockName), which the kernel drops with the process: a killed
//   run never blocks the next one. A run that finds the lock held is refused at once;
// - runs of this process (a Resume while the paused run winds down) take turns: the later one
//   waits for the earlier one to end (logged at INFO), then opens the folder anew, since the
//   earlier one may have removed it.
// The folders are made and checked as OpenDownloadFolders does (staging_folders.h).

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "downloader/staging_folders.h"
#include "platform/file_lock.h"

namespace quorin::common::cloud {

// Another process holds the download folder; the message names the folder.
class DownloadFolderBusy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ReservedDownloadFolder {
public:
    // Waits for this process's earlier run, then makes, checks and locks the download folder.
    // nullptr when the local application-data folder cannot be found. Throws DownloadFolderBusy
    // when another process holds it, platform::UnsafeFolder when a check fails,
    // std::filesystem::filesystem_error or std::system_error when a folder or the lock file
    // cannot be made; in each case nothing in the folder is changed.
    static std::unique_ptr<ReservedDownloadFolder> take();

    ReservedDownloadFolder(const ReservedDownloadFolder&) = delete;
    ReservedDownloadFolder& operator=(const ReservedDownloadFolder&) = delete;

    const std::filesystem::path& path() const { return folders_.folder.path(); }
    // The folder "Temp" that holds it, for the run's other folders of its own.
    const platform::OwnedFolder& temp() const { return folders_.temp; }

    // Deletes the folder with everything in it, through its descriptor: links are removed, never
    // followed. The lock file goes last and the lock is kept, so that a run of another process
    // that starts meanwhile either finds the lock held or makes a folder of its own. True when the
    // folder is gone; never throws (a failure is logged at WARNING).
    bool remove();

private:
    ReservedDownloadFolder(std::unique_lock<std::mutex> turn, DownloadFolders folders,
                           platform::FileLock lock);

    std::unique_lock<std::mutex> turn_;
    DownloadFolders folders_;
    platform::FileLock lock_;
};

}  // namespace quorin::common::cloud
