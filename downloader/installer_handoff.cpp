#include "downloader/installer_handoff.h"

#include <exception>
#include <locale>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"
#include "platform/utf8_path.h"
#include "support/settings_file.h"

namespace quorin::common::cloud {
namespace {

constexpr const char* kAutorunFileName = "autorun.inf";

std::string lowerCase(std::string text, const std::locale& locale) {
    for (char& c : text) {
        c = std::tolower(c, locale);
    }
    return text;
}

// The OPEN command line of the folder's autorun.inf. Any trouble with the file (gone by now,
// unreadable, not INI, no such section or key) means the CD-image default: the user still gets
// the installer if there is one, and there is nobody to tell about a broken autorun.inf.
std::string autorunCommandLine(const std::filesystem::path& installerFolder) {
    const std::filesystem::path inf = FindAutorunInf(installerFolder);
    std::error_code error;
    if (inf.empty() || !std::filesystem::exists(inf, error)) {
        return kDefaultAutorunProgram;
    }
    try {
        return readIniFile(inf).get<std::string>("autorun.OPEN");
    } catch (const std::exception&) {
        return kDefaultAutorunProgram;
    }
}

// The command line's program is relative to the installer folder. Only the command line is split:
// the folder's own blanks must not end the program path.
std::vector<std::string> installerArguments(const std::filesystem::path& installerFolder,
                                            const std::string& commandLine) {
    const std::vector<std::string> pieces = platform::splitCommandLine(commandLine);
    // Without a first piece the program is the folder itself, which then fails to start.
    std::vector<std::string> argv{platform::utf8Of(installerFolder) + "/" +
                                  (pieces.empty() ? std::string() : pieces.front())};
    if (!pieces.empty()) {
        argv.insert(argv.end(), pieces.begin() + 1, pieces.end());
    }
    return argv;
}

}  // namespace

bool RunPostDownload(const std::filesystem::path& installerFolder) {
    const std::filesystem::path program = installerFolder / "install" / "postdownload.exe";
    return platform::startDetached({platform::utf8Of(program)});
}

std::filesystem::path FindAutorunInf(const std::filesystem::path& folder) {
    if (!std::filesystem::exists(folder)) {
        return {};
    }
    const std::locale locale;
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator(folder)) {
        // is_regular_file() looks through symbolic links, as opening the file later does: a link
        // to an autorun.inf is used, a dangling link is skipped.
        if (entry.is_regular_file() &&
            lowerCase(platform::utf8Of(entry.path().filename()), locale) == kAutorunFileName) {
            return entry.path();
        }
    }
    return {};
}

bool LaunchInstaller(const std::filesystem::path& installerFolder, std::string* why) {
    const std::string commandLine = autorunCommandLine(installerFolder);
    const std::vector<std::string> argv = installerArguments(installerFolder, commandLine);
    std::error_code error;
    if (platform::startDetached(argv, {}, &error)) {
        return true;
    }
    if (why != nullptr) {
        *why = "Cannot start \"" + commandLine + "\" (" + argv.front() + "): " + error.message();
    }
    return false;
}

}  // namespace quorin::common::cloud
