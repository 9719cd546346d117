#pragma once

// The two folders of a download run.
//
// The download folder (<local application data>/Temp/quorin_dl<refid>) receives the file set; it
// is the same for every run of one reference id, so a later run finds and resumes what an earlier
// one left, and it is deleted after a finished hand-over. The installer folder
// (<desktop>/<name>_<refid>_<dd-Mon-yyyy_HH-MM-SS>, with "_2", "_3"... when that name is taken) is
// made fresh for every delivery: the plain files are copied into it and the ".zip" archives
// extracted into it.
//
// Folders handed over as text are UTF-8. Every function runs on the download worker.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/owned_folder.h"
#include "support/progress_monitor.h"

namespace quorin::common::cloud {

// The download folder and the folder "Temp" above it, open.
struct DownloadFolders {
    platform::OwnedFolder temp;
    platform::OwnedFolder folder;
};

// Creates what is missing and opens the download folder. The local application-data folder is
// the user's choice and taken as it is; "Temp" and the download folder, which the program
// deletes from, are made owner-only and must be real folders (no link is followed to them), the
// user's own, writable by no one else: anything else throws platform::UnsafeFolder naming the
// folder and why, before anything is written in it. nullopt when the local application-data
// folder cannot be found. Throws std::filesystem::filesystem_error when a folder cannot be made.
std::optional<DownloadFolders> OpenDownloadFolders();

// OpenDownloadFolders, for the download folder's path only; an empty path when the local
// application-data folder cannot be found.
std::filesystem::path GetDownloadFolder();

// Creates the installer folder named after `name`, the reference id and the local time, and
// returns it; an empty path when the desktop folder cannot be found. The folder is writable by
// its owner only, whatever the umask, so that RemoveFolder accepts it. A missing desktop folder is
// created first (Linux desktops often have none yet). The folder is made exclusively: when
// anything already stands at the name (the folder of another run in the same second, a file, a
// link, dangling or not), the name gets "_2", "_3"... until one is free, so a run never writes
// into a folder it did not make. Throws StorageError, naming the folder and the system's error,
// when the desktop or the folder cannot be created.
std::filesystem::path CreateInstallerFolder(const std::string& name);

// As CreateInstallerFolder, but the folder `staged` (a StagedExtraction's) is moved to the name,
// with the installer folder's access, instead of a new folder made there. An empty path when the
// desktop cannot be found or `staged` cannot move there (another file system, one that cannot
// move without replacing, an error): `staged` then stays where it was, logged at INFO. Throws
// StorageError when the desktop cannot be created or every name is taken.
std::filesystem::path MoveInInstallerFolder(const std::string& name,
                                            const std::filesystem::path& staged);

// Delivers the download folder into the installer folder. First the listing of the download
// folder (every entry is treated as a file; a folder fails) and a check that the installer
// folder's file system has room for it all: the archives' declared uncompressed sizes (from
// their central directories), the plain files (twice for "reference") and cloud.ini. Then for
// each entry:
// - a name whose extension (from its last dot on) is not exactly ".zip": copied to the top of the
//   installer folder, and when the name is exactly "reference" also into "cloudfiles";
// - ".zip": extracted into the installer folder, or into the nested subfolders named by the
//   "#"-separated parts of its name but the last ("a#b#pack.zip" -> a/b). Empty parts, and "."
//   and "..", name no subfolder and are skipped: a listed name must not lead the extraction out
//   of the installer folder.
// Then "cloud.ini" of the working directory, when present, is copied into "cloudfiles": a copy
// readable by the owner only (it may hold proxy credentials), never a link to the user's file.
// The run lock's file (kRunLockName) is not delivered. Existing files are replaced. Returns true
// once every byte is written; anything less throws:
// - StorageError when the space is too small (naming the folder and the bytes needed and free)
//   or a file cannot be written whole (naming the file and the system's error: full disk,
//   read-only folder, a name the file system refuses, an I/O error);
// - DamagedArchive when an archive is damaged (its directory, its entry data or CRC, an entry
//   holding more than its declared size, a name leading out of its folder). The archive is
//   deleted from the download folder first, so that the next run downloads it again; after a
//   StorageError the archives stay, since they were verified and the disk is at fault;
// - InvalidDirectory when something other than a folder stands where an archive's contents go;
// - std::filesystem::filesystem_error when the download folder cannot be read.
// Nothing already written into the installer folder is undone.
// The entries named in `staged` are left out: their archives were extracted into the installer
// folder already (StagedExtraction), and the room they take is taken. When there are any, one
// Notice "unzip://<installer folder>" stands for their extraction, before the other entries.
bool DeliverInstaller(const std::string& downloadFolder, const std::string& installerFolder,
                      std::shared_ptr<ProgressMonitor> monitor,
                      const std::set<std::string>& staged = {});

// Whether a download folder entry is an archive: its extension (from its last dot on) is exactly
// ".zip".
bool IsArchive(const std::string& fileName);
// Where an archive's contents go: `installerFolder` followed by every "#"-part of the archive's
// name but the last (see DeliverInstaller).
std::filesystem::path ExtractionFolder(const std::string& installerFolder,
                                       const std::string& fileName);

// Deletes `folder` with everything in it (links, not what they point to); true when it no
// longer exists. The folder is opened and checked as platform::OwnedFolder does and emptied
// through its descriptor: a link at `folder` itself, a folder of another user or one others may
// write in is refused, and nothing is deleted. Never throws: a failure or a refusal is logged at
// WARNING and answered with false.
bool RemoveFolder(const std::string& folder);

}  // namespace quorin::common::cloud
