#pragma once

// The user's folders the program works in, found the way the desktop finds them (XDG base
// directories and user directories), standing in for the Windows shell folders.

#include <filesystem>

namespace quorin::platform {

// The user's home: $HOME, else the password database's entry; empty when neither names an
// absolute folder.
std::filesystem::path homeFolder();

// Local application data: $XDG_DATA_HOME when it is absolute, else <home>/.local/share; empty
// when neither can be found. Not created here.
std::filesystem::path localAppDataFolder();

// The user's state folder, for small records a program keeps between runs: $XDG_STATE_HOME when
// it is absolute, else <home>/.local/state; empty when neither can be found. Not created here.
std::filesystem::path userStateFolder();

// The desktop: XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), with a
// leading $HOME expanded; else <home>/Desktop. Empty when no home can be found. Not created here:
// many Linux machines have no desktop folder until something puts one there.
std::filesystem::path desktopFolder();

}  // namespace quorin::platform
