/*
 * Helpers for the download folder: joining a listed name onto the folder path, clearing out
 * entries the listing does not name, and checking free space before writes. Folder access goes
 * through platform::OwnedFolder, and failures to read or remove become StorageError with the
 * folder or entry named.
 */
#include "cloud/download_folder.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "cloud/listed_file.h"
#include "platform/disk_space.h"
#include "platform/owned_folder.h"
#include "platform/utf8_path.h"
#include "support/logging.h"
#include "support/storage_error.h"

namespace quorin::common::cloud {

std::string pathInFolder(const std::string& folder, const std::string& name) {
    return platform::utf8Of(platform::pathFromUtf8(folder) / platform::pathFromUtf8(name));
}

void removeUnlistedEntries(const std::string& folder, const std::set<std::string>& listed) {
    // Both live outside the try so the removal loop can use them; every name is read before any
    // removal, so deleting never disturbs the listing being walked.
    std::optional<platform::OwnedFolder> owned;
    std::vector<std::string> names;
    try {
        owned = platform::OwnedFolder::openIfPresent(platform::pathFromUtf8(folder));
        if (!owned) {
            return;
        }
        names = owned->entryNames();
    } catch (const platform::UnsafeFolder& error) {
        LOG_AT(ERROR) << escapedForLog(error.what());
        throw;
    } catch (const std::filesystem::filesystem_error& error) {
        throw StorageError("Cannot read the download folder " + folder + ": " +
                           error.code().message());
    }
    for (const std::string& name : names) {
        // A listed name that is not a plain file, such as a folder or link with that name, is
        // still removed.
        if (name == kRunLockName || (listed.count(name) != 0 && owned->holdsPlainFile(name))) {
            continue;
        }
        const std::string entry = platform::utf8Of(owned->path() / platform::pathFromUtf8(name));
        LOG_AT(INFO) << "Removing what the file set does not list: " << escapedForLog(entry);
        try {
            owned->remove(name);
        } catch (const std::filesystem::filesystem_error& error) {
            const std::string reason =
                "Cannot remove " + platform::utf8Of(error.path1()) + ": " + error.code().message();
            LOG_AT(ERROR) << escapedForLog(reason);
            throw StorageError(reason);
        }
    }
}

void requireFreeSpace(const std::string& folder, std::uint64_t needed) {
    const std::optional<std::uint64_t> available =
        platform::availableBytes(platform::pathFromUtf8(folder));
    // Unknown free space is not treated as an error.
    if (!available) {
        LOG_AT(WARNING) << "Cannot read the free space in " << folder << " -- going on";
        return;
    }
    LOG_AT(DEBUG) << "Still to download: " << needed << " bytes, available in " << folder << ": "
                  << *available << " bytes";
    // Equal counts pass: 500 needed with 500 available returns without throwing.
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
