/*
 * Keeps the download folder for one run. take() first waits for this process's turn, then opens
 * the folders and takes the file lock, and the object holds all three until it is destroyed, so a
 * later run of this process proceeds only after this object is gone. remove() empties and deletes
 * the folder while the turn is still held.
 */
#include "downloader/reserved_download_folder.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "cloud/download_folder.h"
#include "platform/utf8_path.h"
#include "support/logging.h"

namespace quorin::common::cloud {
namespace {

// The runs of this process take turns in the one download folder a process has.
std::mutex& processTurn() {
    // A function-local static, so one mutex is made on first use and shared by every take() in the
    // process.
    static std::mutex turn;
    return turn;
}

}  // namespace

ReservedDownloadFolder::ReservedDownloadFolder(std::unique_lock<std::mutex> turn,
                                               DownloadFolders folders, platform::FileLock lock)
    : turn_(std::move(turn)), folders_(std::move(folders)), lock_(std::move(lock)) {}

std::unique_ptr<ReservedDownloadFolder> ReservedDownloadFolder::take() {
    // Tried without waiting first, only so that a wait gets logged; a held turn belongs to an
    // earlier run whose object still exists.
    std::unique_lock<std::mutex> turn(processTurn(), std::try_to_lock);
    if (!turn.owns_lock()) {
        LOG_AT(INFO) << "Waiting for the earlier run to leave the download folder";
        turn.lock();
    }
    // Opened only once the turn is held, since the earlier run may have removed the folder; on a
    // nullptr return or a throw, the unique_lock gives the turn back.
    std::optional<DownloadFolders> folders = OpenDownloadFolders();
    if (!folders) {
        return nullptr;
    }
    std::optional<platform::FileLock> lock =
        platform::FileLock::tryTake(folders->folder, kRunLockName);
    if (!lock) {
        throw DownloadFolderBusy("Another download of this product is already running in " +
                                 platform::utf8Of(folders->folder.path()));
    }
    return std::unique_ptr<ReservedDownloadFolder>(
        new ReservedDownloadFolder(std::move(turn), std::move(*folders), std::move(*lock)));
}

bool ReservedDownloadFolder::remove() {
    const platform::OwnedFolder& folder = folders_.folder;
    const std::filesystem::path path = folder.path();
    try {
        // Every entry goes but the lock file, which keeps another process out until the end.
        for (const std::string& name : folder.entryNames()) {
            if (name != kRunLockName) {
                folder.remove(name);
            }
        }
        lock_.release();  // its file goes with it
        // Let go of the folder first: Windows deletes no folder that is still held open.
        { const platform::OwnedFolder gone = std::move(folders_.folder); }
        // Removed by name through Temp, since the folder's own handle is already closed.
        folders_.temp.removeEmptyFolder(platform::utf8Of(path.filename()));
        return true;
    } catch (const std::filesystem::filesystem_error& error) {
        LOG_AT(WARNING) << "Could not delete " << platform::utf8Of(path) << ": "
                        << platform::utf8Of(error.path1()) << ": " << error.code().message();
    }
    return false;
}

}  // namespace quorin::common::cloud
