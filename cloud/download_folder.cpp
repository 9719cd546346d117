#include "cloud/download_folder.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "cloud/listed_file.h"
#include "platform/disk_space.h"
#include "support/logging.h"
#include "support/storage_error.h"

namespace quorin::common::cloud {
namespace {

namespace fs = std::filesystem;

// The entries to go, gathered before any is removed so that the listing of the folder is not
// changed under its iterator.
std::vector<fs::path> unlistedEntries(const fs::path& folder, const std::set<std::string>& listed) {
    std::vector<fs::path> unlisted;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code statusError;
        const bool plainFile = entry->symlink_status(statusError).type() == fs::file_type::regular;
        if (!plainFile || listed.count(entry->path().filename().string()) == 0) {
            unlisted.push_back(entry->path());
        }
    }
    if (error && error != std::errc::no_such_file_or_directory) {
        throw StorageError("Cannot read the download folder " + folder.string() + ": " +
                           error.message());
    }
    return unlisted;
}

}  // namespace

void removeUnlistedEntries(const std::string& folder, const std::set<std::string>& listed) {
    for (const fs::path& entry : unlistedEntries(fs::path(folder), listed)) {
        LOG_AT(INFO) << "Removing what the file set does not list: "
                     << escapedForLog(entry.string());
        // remove_all takes a link for itself and never descends through one.
        std::error_code error;
        fs::remove_all(entry, error);
        if (error) {
            const std::string reason = "Cannot remove " + entry.string() + ": " + error.message();
            LOG_AT(ERROR) << escapedForLog(reason);
            throw StorageError(reason);
        }
    }
}

void requireFreeSpace(const std::string& folder, std::uint64_t needed) {
    const std::optional<std::uint64_t> available = platform::availableBytes(folder);
    if (!available) {
        LOG_AT(WARNING) << "Cannot read the free space in " << folder << " -- going on";
        return;
    }
    LOG_AT(DEBUG) << "Still to download: " << needed << " bytes, available in " << folder << ": "
                  << *available << " bytes";
    if (needed <= *available) {
        return;
    }
    const std::string reason = "Not enough free space in " + folder + ": " +
                               platform::byteCountText(needed) + " needed, " +
                               platform::byteCountText(*available) + " available";
    LOG_AT(ERROR) << reason;
    throw StorageError(reason);
}

}  // namespace quorin::common::cloud
