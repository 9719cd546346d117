#pragma once

// The download folder belongs to the program: it holds the files of one product's file set and
// nothing else, because everything in it is verified, unpacked and handed over as that set. So
// before a run writes, it clears out what the current listing does not name and makes sure the
// rest of the set fits on the folder's file system.
//
// A run holds the folder's lock file (kRunLockName) while it works in it, so that a second run of
// the same product waits its turn or is refused; that file is the one entry not of the set.

#include <cstdint>
#include <set>
#include <string>

namespace quorin::common::cloud {

// The run lock's file in the download folder; no listed file may have this name.
inline constexpr const char* kRunLockName = ".quorin-run.lock";

// The path (UTF-8) of the listed file `name` in `folder` (UTF-8).
std::string pathInFolder(const std::string& folder, const std::string& name);

// Removes every entry of `folder` (UTF-8) that is not a plain file named in `listed`, but the run
// lock: files, folders with all they hold, links (the link itself; no link is followed) and
// anything else, each logged at INFO. A folder that does not exist is left alone. The folder is
// opened and checked as platform::OwnedFolder does and its entries removed through it: a folder
// that is a link, another user's, or writable by others throws platform::UnsafeFolder, logged at
// ERROR, before anything is removed. Throws StorageError, naming the entry and the reason, when
// one cannot be removed: left there, it would be delivered with the new set.
void removeUnlistedEntries(const std::string& folder, const std::set<std::string>& listed);

// Throws StorageError ("Not enough free space in FOLDER: X needed, Y available"), logged at
// ERROR, when the file system of `folder` has fewer than `bytesNeeded` bytes available. When the
// free space cannot be read, logs a warning and lets the writes themselves tell.
void requireFreeSpace(const std::string& folder, std::uint64_t bytesNeeded);

}  // namespace quorin::common::cloud
