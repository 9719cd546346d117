#pragma once

// The user's folders the program works in: the Windows shell's known folders on Windows, and on
// Linux the folders found the way the desktop finds them (XDG base directories and user
// directories).

#include <filesystem>

namespace quorin::platform {

// The user's home: on Windows the profile folder; on Linux $HOME, else the password database's
// entry. Empty when none names an absolute folder.
std::filesystem::path homeFolder();

// Local application data: on Windows the known folder LocalAppData; on Linux $XDG_DATA_HOME when
// it is absolute, else <home>/.local/share. Empty when it cannot be found. Not created here.
std::filesystem::path localAppDataFolder();

// The user's state folder, for small records a program keeps between runs: on Windows local
// application data, which Windows keeps on this machine only (it is never roamed); on Linux
// $XDG_STATE_HOME when it is absolute, else <home>/.local/state. Empty when it cannot be found.
// Not created here.
std::filesystem::path userStateFolder();

// The desktop: on Windows the known folder Desktop, wherever the user has moved it; on Linux
// XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), with a leading $HOME
// expanded, else <home>/Desktop. Empty when it (on Linux, the home) cannot be found. Not created
// here: many Linux machines have no desktop folder until something puts one there.
std::filesystem::path desktopFolder();

}  // namespace quorin::platform
