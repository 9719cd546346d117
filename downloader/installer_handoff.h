#pragma once

// The hand-off after a download: starting the programs of the unpacked installer folder, the way
// the product's Windows CD images are started.
//
// Installer folders lie on the user's desktop, so their paths may hold blanks; they are passed to
// the started programs as one path, never split. Started programs run detached from the
// downloader and share its standard output and error, so that the user sees what they print.

#include <filesystem>
#include <string>

namespace quorin::common::cloud {

// The name an installer folder's start program has when its autorun.inf names none.
inline constexpr const char* kDefaultAutorunProgram = "Autorun.exe";

// Starts `installerFolder`/install/postdownload.exe without arguments. True when it started;
// false when it is missing or cannot be executed (nothing is checked beforehand).
bool RunPostDownload(const std::filesystem::path& installerFolder);

// The autorun.inf of `folder` itself (not of its subfolders), its name matched without regard to
// case as Windows does: the first regular file in directory order whose name, lower-cased with
// the process's global locale, is "autorun.inf". A symbolic link counts by what it points to; a
// dangling one is skipped. Empty when `folder` does not exist or holds no such file. Throws
// std::filesystem::filesystem_error when `folder` cannot be read (not a folder, no permission) or
// an entry's type cannot be determined.
std::filesystem::path FindAutorunInf(const std::filesystem::path& folder);

// Starts the program of `installerFolder`: the command line of the OPEN key in the [autorun]
// section of its autorun.inf (names matched exactly, case included) or, when there is no such
// file, key or readable INI text, kDefaultAutorunProgram. The command line's first piece is a path
// relative to the installer folder, the rest are its arguments (split as splitCommandLine does);
// the program is never looked up on PATH. True when the program started; false when it could not
// be executed, an empty command line included; `why` (when given) then names the command line,
// the program's path and the system's error. Throws as FindAutorunInf does.
bool LaunchInstaller(const std::filesystem::path& installerFolder, std::string* why = nullptr);

}  // namespace quorin::common::cloud
