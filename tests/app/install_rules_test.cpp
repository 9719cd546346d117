// `cmake --install` of the stamp tool: what a maker's machine gets. The downloader comes only as
// the tool's template; nothing in a menu or on PATH starts an unstamped copy.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;

// Installs the stamp tool into a fresh prefix, checks the exact file list, then stamps and runs a
// copy with the installed tool.
TEST(InstallRulesTest, TheStampToolComesWithTheTemplateItStampsAndNoMenuEntry) {
    const TempDir prefix;
    // Only the "stamp" component goes into an empty temporary prefix, so every file found
    // afterwards came from that component.
    const ProgramResult install =
        runProgram(CMAKE_COMMAND_PATH, {"--install", BUILD_TREE, "--prefix", prefix.path().string(),
                                        "--component", "stamp"},
                   prefix.path());
    ASSERT_EQ(install.exitCode, 0) << install.standardOutput << install.standardError;

    // Paths are kept relative to the prefix and only regular files count, so folders are ignored;
    // comparing whole sets fails on a missing file and on any extra one, such as a menu entry or a
    // second launcher.
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(prefix.path())) {
        if (entry.is_regular_file()) {
            files.insert(fs::relative(entry.path(), prefix.path()).string());
        }
    }
    EXPECT_EQ(files, (std::set<std::string>{"bin/quorin-stamp",
                                            "bin/quorin-builtin-roots",
                                            "lib/quorin-stamp/bootstrap",
                                            "share/quorin-stamp/generate_root_certificates.py",
                                            "share/doc/quorin-stamp/changelog.gz",
                                            "share/doc/quorin-stamp/copyright",
                                            "share/man/man1/quorin-bootstrap.1.gz",
                                            "share/man/man1/quorin-builtin-roots.1.gz",
                                            "share/man/man1/quorin-stamp.1.gz"}));

    const fs::path stampedCopy = prefix / "Zelto-Setup";
    writeFile(prefix / "password", std::string(40, 'p') + "\n");
    // The installed tool, not the build tree's, makes the copy, with a 40-character password file
    // and a reference id and base URL.
    const ProgramResult stamp = runProgram(
        prefix / "bin/quorin-stamp",
        {stampedCopy.string(), "--refid", "T1", "--base-url", "https://cloud.example",
         "--password-file", (prefix / "password").string()},
        prefix.path());
    ASSERT_EQ(stamp.exitCode, 0) << stamp.standardError;
    // The stamped copy must be executable by its owner to be run below.
    EXPECT_NE(fs::status(stampedCopy).permissions() & fs::perms::owner_exec, fs::perms::none);
    // An unknown option must make the stamped copy print its usage and exit with 2, which shows
    // that it starts and parses its arguments.
    const ProgramResult usage = runProgram(stampedCopy, {"--no-such-option"}, prefix.path());
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_NE(usage.standardError.find("usage: "), std::string::npos) << usage.standardError;
}

}  // namespace
}  // namespace quorin::test
