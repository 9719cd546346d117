/*
 * Finds the user's home, data, state and desktop folders on Linux from environment variables, the
 * password database and the user-dirs.dirs file. HOME and the XDG variables count only when their
 * value is absolute. A folder built from the home is empty when the home is, so no caller gets a
 * relative path. The desktop comes from the last valid XDG_DESKTOP_DIR assignment, with a leading
 * $HOME expanded, and falls back to <home>/Desktop.
 */
#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quorin::platform {
namespace {

std::optional<std::filesystem::path> absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;  // relative values are invalid for XDG variables and are ignored
    }
    return std::filesystem::path(value);
}

std::filesystem::path passwordDatabaseHome() {
    long bufferSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system sets no limit, and 16384 bytes are used then.
    std::vector<char> buffer(bufferSize > 0 ? static_cast<std::size_t>(bufferSize) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A failed lookup, a missing entry or a home that is not absolute gives an empty path, which
    // homeFolder passes on as it is.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return {};
    }
    return found->pw_dir;
}

// The value of `XDG_DESKTOP_DIR="..."` in a user-dirs.dirs line, quotes removed and backslash
// escapes resolved; nullopt for any other line.
std::optional<std::string> desktopEntry(const std::string& line) {
    static const std::string key = "XDG_DESKTOP_DIR=";
    std::size_t start = line.find_first_not_of(" \t");
    // Leading blanks and tabs are skipped. The value must open with a quote right after the equals
    // sign, so XDG_DESKTOP_DIR=$HOME/Desk is not taken.
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) {
        return std::nullopt;
    }
    std::size_t position = start + key.size();
    if (position >= line.size() || line[position] != '"') {
        return std::nullopt;
    }
    std::string value;
    for (++position; position < line.size(); ++position) {
        char c = line[position];
        // Anything after the closing quote, such as a comment, is ignored.
        if (c == '"') {
            return value;
        }
        // A backslash takes the next character literally, so \" puts a quote in the value. A
        // backslash that ends the line leaves the value unclosed.
        if (c == '\\' && position + 1 < line.size()) {
            c = line[++position];
        }
        value += c;
    }
    return std::nullopt;  // no closing quote
}

// The file holds shell assignments; only "$HOME/..." and absolute values are valid.
std::optional<std::filesystem::path> desktopFromUserDirs(const std::filesystem::path& home) {
    // A relative XDG_CONFIG_HOME is ignored like the other variables, and the file is then read
    // from <home>/.config.
    std::filesystem::path configHome = absoluteVariable("XDG_CONFIG_HOME").value_or(home / ".config");
    // A missing or unreadable file reads no lines, so value stays empty and the caller falls back
    // to <home>/Desktop.
    std::ifstream file(configHome / "user-dirs.dirs");
    std::optional<std::string> value;
    for (std::string line; std::getline(file, line);) {
        if (auto entry = desktopEntry(line)) {
            value = std::move(entry);  // the shell would keep the last assignment
        }
    }
    if (!value) {
        return std::nullopt;
    }
    static const std::string homePrefix = "$HOME";
    // The character after $HOME must be a slash or nothing. So $HOMEDIR/x is not expanded and,
    // being relative, is refused below.
    if (value->compare(0, homePrefix.size(), homePrefix) == 0 &&
        (value->size() == homePrefix.size() || (*value)[homePrefix.size()] == '/')) {
        std::string rest = value->substr(homePrefix.size());
        // The slash is dropped before joining, because joining an absolute path would replace
        // home: "$HOME/Desk" becomes <home>/Desk, and "$HOME" or "$HOME/" is the home itself.
        return rest.empty() || rest == "/" ? home : home / rest.substr(1);
    }
    if (!value->empty() && (*value)[0] == '/') {
        return std::filesystem::path(*value);
    }
    return std::nullopt;
}

}  // namespace

std::filesystem::path homeFolder() {
    if (auto home = absoluteVariable("HOME")) {
        return *home;
    }
    return passwordDatabaseHome();
}

std::filesystem::path localAppDataFolder() {
    if (auto dataHome = absoluteVariable("XDG_DATA_HOME")) {
        return *dataHome;
    }
    std::filesystem::path home = homeFolder();
    // An empty home stays empty rather than becoming the relative path .local/share;
    // userStateFolder does the same.
    return home.empty() ? home : home / ".local" / "share";
}

std::filesystem::path userStateFolder() {
    if (auto stateHome = absoluteVariable("XDG_STATE_HOME")) {
        return *stateHome;
    }
    std::filesystem::path home = homeFolder();
    return home.empty() ? home : home / ".local" / "state";
}

std::filesystem::path desktopFolder() {
    std::filesystem::path home = homeFolder();
    if (home.empty()) {
        return home;
    }
    // A valid user-dirs entry wins. Otherwise the desktop is <home>/Desktop, whether or not that
    // folder exists.
    return desktopFromUserDirs(home).value_or(home / "Desktop");
}

}  // namespace quorin::platform
