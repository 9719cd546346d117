/*
 * Drives a Wine prefix through /usr/bin/timeout: the constructor makes the prefix with wineboot
 * when drive_c/windows is missing and starts a persistent wineserver, and the destructor stops it
 * with wineserver -k. Every command goes through limited, which bounds its run time and turns a
 * timeout into exit code -1. Each command also gets the variables from environment, so every run
 * uses the same prefix and display.
 */
#include "tests/test_util/wine_session.h"

#include <stdexcept>

namespace quorin::test {
namespace fs = std::filesystem;
namespace {

const fs::path kTimeout = "/usr/bin/timeout";

// timeout's own status when it had to stop the program.
constexpr int kTimedOut = 124;

ProgramResult limited(const std::vector<std::string>& command, const fs::path& workingFolder,
                      const EnvironmentChanges& environment, std::chrono::seconds limit) {
    // --kill-after=10 sends SIGKILL ten seconds after the first signal if the program is still
    // running, e.g. timeout --kill-after=10 60 wine prog.exe.
    std::vector<std::string> arguments{"--kill-after=10", std::to_string(limit.count())};
    arguments.insert(arguments.end(), command.begin(), command.end());
    ProgramResult result = runProgram(kTimeout, arguments, workingFolder, environment);
    // 128 + 9 is the status that reports SIGKILL. Both cases become -1, with the limit noted at
    // the end of standard error.
    if (result.exitCode == kTimedOut || result.exitCode == 128 + 9) {
        result.exitCode = -1;
        result.standardError += "\n(stopped after " + std::to_string(limit.count()) + " s)";
    }
    return result;
}

}  // namespace

WineSession::WineSession(fs::path prefix, std::string display)
    : prefix_(std::move(prefix)), display_(std::move(display)) {
    if (!fs::exists(prefix_ / "drive_c/windows")) {
        make();
    }
    // -p: stays up between programs, so each starts in a fraction of a second.
    limited({"wineserver", "-p"}, fs::temp_directory_path(), environment({}),
            std::chrono::seconds(30));
}

void WineSession::make() const {
    const ProgramResult made =
        limited({"wineboot", "--init"}, fs::temp_directory_path(), environment({}),
                std::chrono::seconds(180));
    // The status alone is not enough: the prefix counts as made only once drive_c/windows exists.
    // Both output streams go into the message.
    if (made.exitCode != 0 || !fs::exists(prefix_ / "drive_c/windows")) {
        throw std::runtime_error("Wine cannot make the prefix " + prefix_.string() + ": " +
                                 made.standardOutput + made.standardError);
    }
}

WineSession::~WineSession() {
    limited({"wineserver", "-k"}, fs::temp_directory_path(), environment({}),
            std::chrono::seconds(30));
}

EnvironmentChanges WineSession::environment(const EnvironmentChanges& changes) const {
    // The fixed variables go in first and changes then override them by name, e.g. {{"DISPLAY",
    // ":9"}} replaces display_.
    EnvironmentChanges all{{"WINEPREFIX", prefix_.string()},
                           {"WINEDEBUG", "-all"},
                           // No offer to install .NET or a browser engine into the prefix.
                           {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                           {"DISPLAY", display_}};
    for (const auto& [name, value] : changes) {
        all[name] = value;
    }
    return all;
}

ProgramResult WineSession::run(const fs::path& program, const std::vector<std::string>& arguments,
                               const fs::path& workingFolder, const EnvironmentChanges& changes,
                               std::chrono::seconds limit) const {
    std::vector<std::string> command{"wine", program.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return limited(command, workingFolder, environment(changes), limit);
}

ProgramResult WineSession::runBuiltIn(const std::vector<std::string>& command) const {
    std::vector<std::string> full{"wine"};
    full.insert(full.end(), command.begin(), command.end());
    // Built-in Wine commands run from the temporary folder with no extra variables and a fixed 60
    // s limit.
    return limited(full, fs::temp_directory_path(), environment({}), std::chrono::seconds(60));
}

fs::path WineSession::userFolder() const {
    // The first entry under drive_c/users other than Public is taken as the user. Directory order
    // is unspecified, so with several users any one of them may be returned.
    for (const auto& entry : fs::directory_iterator(prefix_ / "drive_c/users")) {
        if (entry.path().filename() != "Public") {
            return entry.path();
        }
    }
    throw std::runtime_error("the Wine prefix " + prefix_.string() + " has no user");
}

fs::path WineSession::desktop() const {
    return userFolder() / "Desktop";
}

fs::path WineSession::localAppData() const {
    return userFolder() / "AppData/Local";
}

}  // namespace quorin::test
