#pragma once

// The two folders of a download run.
//
// The download folder (<local application data>/Temp/quorin_dl<refid>) receives the file set; it
// is the same for every run of one reference id, so a later run finds and resumes what an earlier
// one left, and it is deleted after a finished hand-over. The installer folder
// (<desktop>/<name>_<refid>_<dd-Mon-yyyy_HH-MM-SS>) is made fresh for every delivery: the plain
// files are copied into it and the ".zip" archives extracted into it.
//
// Folders handed over as text are UTF-8. Every function runs on the download worker and throws
// std::filesystem::filesystem_error (or the archive errors of the extraction) on failure; nothing
// already written is undone.

#include <filesystem>
#include <memory>
#include <string>

#include "support/progress_monitor.h"

namespace quorin::common::cloud {

// Creates what is missing and returns the download folder; an empty path when the local
// application-data folder cannot be found.
std::filesystem::path GetDownloadFolder();

// Creates the installer folder named after `name`, the reference id and the local time, and
// returns it; an empty path when the desktop folder cannot be found. A missing desktop folder is
// created first (Linux desktops often have none yet).
std::filesystem::path CreateInstallerFolder(const std::string& name);

// Lists the download folder, then for each entry (every entry is treated as a file; a folder
// fails the copy):
// - a name whose extension (from its last dot on) is not exactly ".zip": copied to the top of the
//   installer folder, and when the name is exactly "reference" also into "cloudfiles";
// - ".zip": extracted into the installer folder, or into the nested subfolders named by the
//   "#"-separated parts of its name but the last ("a#b#pack.zip" -> a/b). Empty parts, and "."
//   and "..", name no subfolder and are skipped: a listed name must not lead the extraction out
//   of the installer folder.
// Then "cloud.ini" of the working directory, when present, is copied into "cloudfiles".
// Existing files are replaced. Returns true; every failure is an exception.
bool DeliverInstaller(const std::string& downloadFolder, const std::string& installerFolder,
                      std::shared_ptr<ProgressMonitor> monitor);

// Deletes `folder` with everything in it; true when it no longer exists.
bool RemoveFolder(const std::string& folder);

}  // namespace quorin::common::cloud
