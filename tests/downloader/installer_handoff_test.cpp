/*
 * Tests the handoff from a downloaded installer folder to the program that starts it, through
 * LaunchInstaller, RunPostDownload and FindAutorunInf. Each case builds an InstallerFolder under a
 * temporary root and fills it with files and small shell scripts that stand for the programs. It
 * then calls the function and compares the marker the started script wrote with the text
 * expected() builds. The LaunchInstaller cases fix the choice: first the OPEN key in the [autorun]
 * section of a top-level autorun.inf, else Autorun.exe when no usable OPEN line exists. An OPEN
 * line that names nothing runnable fails outright, with no fallback.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "downloader/installer_handoff.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::common::cloud {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Started programs run on their own; their marker is waited for, within a bound generous enough
// for a loaded machine.
bool waitForFile(const fs::path& path) {
    // Polling every 10 ms up to this deadline checks the path at most about 3000 times before
    // giving up with false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Existence is enough because the script renames its finished temporary file into place, so
    // the marker never shows up half written.
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// An installer folder on the "desktop", its path with blanks, and a marker file outside it where
// the started program writes the path it was started as ($0) and then its arguments, one a line.
class InstallerFolder {
public:
    // The folder name holds blanks and dots, so any launch that splits or mangles an unquoted path
    // fails the comparison.
    InstallerFolder() { fs::create_directories(folder_); }

    const fs::path& folder() const { return folder_; }
    const fs::path& marker() const { return marker_; }

    // Puts a program that records its start at `relative`, creating its folders.
    void addProgram(const std::string& relative) const {
        // The script prints $0 and every argument one a line, so a quoted argument such as "full
        // install" shows up as one line without its quotes.
        const fs::path program = folder_ / relative;
        fs::create_directories(program.parent_path());
        // Single quotes keep the shell from splitting the temporary and marker paths, whatever the
        // temporary root is called.
        const std::string temporary = "'" + marker_.string() + ".tmp'";
        writeFile(program, "#!/bin/sh\n{ printf '%s\\n' \"$0\" \"$@\"; } > " + temporary +
                               " && mv " + temporary + " '" + marker_.string() + "'\n");
        // Without the execute bit the program could not be started, which is the case
        // FailsWithoutTheProgram checks on purpose.
        fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
    }
    void addFile(const std::string& relative, const std::string& content) const {
        fs::create_directories((folder_ / relative).parent_path());
        writeFile(folder_ / relative, content);
    }

    // What the started program recorded: the full path it was started as, then its arguments.
    std::string recorded() const { return waitForFile(marker_) ? readFile(marker_) : "(nothing)"; }
    // Builds the marker text a correct start leaves, e.g. program "bin/my setup.exe" with {"/S"}
    // gives "<folder>/bin/my setup.exe\n/S\n", so the program must be started by its full path
    // joined with '/'.
    std::string expected(const std::string& program,
                         const std::vector<std::string>& arguments) const {
        std::string text = folder_.string() + "/" + program + "\n";
        for (const std::string& argument : arguments) {
            text += argument + "\n";
        }
        return text;
    }

private:
    TempDir root_;
    // Declared after root_, so both paths are built from the temporary root that is already made.
    fs::path folder_ = root_ / "Desktop" / "Product Installer 2.1";
    // The marker lies outside the installer folder, so writing it never adds a file the function
    // under test could see.
    fs::path marker_ = root_ / "started";
};

struct LaunchCase {
    // Printed through SCOPED_TRACE so a failure names its case.
    const char* name;
    // Files of the installer folder besides its programs: relative path and content.
    std::vector<std::pair<std::string, std::string>> files;
    // Paths relative to the installer folder, each made into a recording script by addProgram.
    std::vector<std::string> programs;
    // The program expected to start and its arguments; none expected when `started` is empty.
    std::string started;
    std::vector<std::string> arguments = {};
};

TEST(LaunchInstaller, StartsTheProgramAutorunInfNamesOrAutorunExe) {
    const std::vector<std::string> both{"setup.exe", "Autorun.exe"};
    // An empty `started` means LaunchInstaller must return false even though Autorun.exe is
    // present in most of these cases; otherwise both the path and the arguments are compared.
    const LaunchCase cases[] = {
        {"OPEN with arguments, file name in capitals",
         {{"AUTORUN.INF", "[autorun]\nOPEN=setup.exe --mode \"full install\"\n"}},
         both, "setup.exe", {"--mode", "full install"}},
        {"program in a subfolder and with blanks",
         {{"Autorun.Inf", "[autorun]\nicon=x.ico\nOPEN=\"bin/my setup.exe\" /S\n"}},
         {"bin/my setup.exe", "Autorun.exe"}, "bin/my setup.exe", {"/S"}},
        {"no autorun.inf", {}, both, "Autorun.exe"},
        {"key in lower case", {{"autorun.inf", "[autorun]\nopen=setup.exe\n"}}, both,
         "Autorun.exe"},
        {"section in other case", {{"autorun.inf", "[AutoRun]\nOPEN=setup.exe\n"}}, both,
         "Autorun.exe"},
        {"key outside the section", {{"autorun.inf", "OPEN=setup.exe\n"}}, both, "Autorun.exe"},
        {"autorun.inf only in a subfolder", {{"disk1/autorun.inf", "[autorun]\nOPEN=setup.exe\n"}},
         both, "Autorun.exe"},
        {"a folder named autorun.inf", {{"autorun.inf/readme.txt", "[autorun]\nOPEN=setup.exe\n"}},
         both, "Autorun.exe"},
        {"unmatched bracket", {{"autorun.inf", "[autorun\nOPEN=setup.exe\n"}}, both,
         "Autorun.exe"},
        {"line without =", {{"autorun.inf", "[autorun]\nsetup.exe\n"}}, both, "Autorun.exe"},
        {"empty OPEN", {{"autorun.inf", "[autorun]\nOPEN=\n"}}, both, ""},
        {"blank OPEN", {{"autorun.inf", "[autorun]\nOPEN=  \t\n"}}, both, ""},
        {"empty quoted program", {{"autorun.inf", "[autorun]\nOPEN=\"\" setup.exe\n"}}, both, ""},
        {"OPEN names a missing program", {{"autorun.inf", "[autorun]\nOPEN=gone.exe\n"}}, both,
         ""},
        {"no Autorun.exe", {}, {"setup.exe"}, ""},
    };
    // Each case gets its own InstallerFolder and so its own temporary root, so no marker or file
    // carries over between cases.
    for (const LaunchCase& c : cases) {
        SCOPED_TRACE(c.name);
        const InstallerFolder installer;
        for (const auto& [relative, content] : c.files) {
            installer.addFile(relative, content);
        }
        for (const std::string& program : c.programs) {
            installer.addProgram(program);
        }
        // No program is expected to start here, so only the false result is checked and no marker
        // is waited for.
        if (c.started.empty()) {
            EXPECT_FALSE(LaunchInstaller(installer.folder()));
            continue;
        }
        // ASSERT stops the case on a false result, so recorded() does not sit through its 30
        // second wait for a marker that cannot come.
        ASSERT_TRUE(LaunchInstaller(installer.folder()));
        EXPECT_EQ(installer.recorded(), installer.expected(c.started, c.arguments));
    }
}

TEST(RunPostDownload, StartsInstallPostdownloadExeWithoutArguments) {
    const InstallerFolder installer;
    installer.addProgram("install/postdownload.exe");

    // The program is started by its full path, and with no arguments, so the marker holds one line
    // only.
    ASSERT_TRUE(RunPostDownload(installer.folder()));
    EXPECT_EQ(installer.recorded(), installer.expected("install/postdownload.exe", {}));
}

// Three states must all fail: no install folder, an install folder without the program, and a
// program file that lacks the execute bit.
TEST(RunPostDownload, FailsWithoutTheProgram) {
    const InstallerFolder installer;
    EXPECT_FALSE(RunPostDownload(installer.folder()));
    installer.addFile("install/readme.txt", "no program here");
    EXPECT_FALSE(RunPostDownload(installer.folder()));
    installer.addFile("install/postdownload.exe", "#!/bin/sh\n");  // not executable
    EXPECT_FALSE(RunPostDownload(installer.folder()));
}

// Only the top level of the folder is searched and the name is matched without regard to case. A
// regular file, or a link that resolves to one, counts. The result keeps the name as it stands on
// disk, e.g. "AutoRun.Inf", and is an empty path when there is none.
TEST(FindAutorunInf, FindsARegularFileOfThatNameInAnyCase) {
    const struct {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> folders;
        // Symbolic links: name and target.
        std::vector<std::pair<std::string, std::string>> links;
        std::string found;  // empty: none
    } cases[] = {
        {"lower case", {"autorun.inf", "setup.exe"}, {}, {}, "autorun.inf"},
        {"capitals", {"AUTORUN.INF"}, {}, {}, "AUTORUN.INF"},
        {"mixed", {"AutoRun.Inf"}, {}, {}, "AutoRun.Inf"},
        {"similar names only", {"autorun.inf.bak", "autorun.in", "xautorun.inf"}, {}, {}, ""},
        {"a folder of that name", {}, {"autorun.inf"}, {}, ""},
        {"not in subfolders", {"sub/autorun.inf"}, {"sub"}, {}, ""},
        {"link to a file", {"real.txt"}, {}, {{"Autorun.inf", "real.txt"}}, "Autorun.inf"},
        {"dangling link", {}, {}, {{"autorun.inf", "missing.txt"}}, ""},
        {"link to a folder", {}, {"dir"}, {{"autorun.inf", "dir"}}, ""},
        {"empty folder", {}, {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        for (const std::string& folder : c.folders) {
            fs::create_directories(dir / folder);
        }
        for (const std::string& file : c.files) {
            writeFile(dir / file, "[autorun]\n");
        }
        for (const auto& [name, target] : c.links) {
            // Link targets are relative, so they resolve against the folder that holds the link.
            fs::create_symlink(target, dir / name);
        }
        // The expected value is either an empty path or the folder joined with the name exactly as
        // it was created.
        EXPECT_EQ(FindAutorunInf(dir.path()), c.found.empty() ? fs::path() : dir / c.found);
    }
}

TEST(FindAutorunInf, MissingFolderHasNoneAndUnreadableOneThrows) {
    const TempDir dir;
    // A folder that does not exist counts as having no autorun.inf, not as an error.
    EXPECT_EQ(FindAutorunInf(dir / "missing"), fs::path());
    writeFile(dir / "file", "not a folder");
    // A path that exists but cannot be listed as a folder throws, so a listing failure is never
    // mistaken for "none found".
    EXPECT_THROW(FindAutorunInf(dir / "file"), fs::filesystem_error);
}

}  // namespace
}  // namespace quorin::common::cloud
