// `cmake --install` of the program: what a package or a user's own install puts on the desktop.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;

// Width and height from a PNG's header chunk (big-endian, right after the signature and the
// chunk's length and type).
std::pair<std::uint32_t, std::uint32_t> pngSize(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char header[24] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    const auto at = [&](int offset) {
        return static_cast<std::uint32_t>(header[offset]) << 24 |
               static_cast<std::uint32_t>(header[offset + 1]) << 16 |
               static_cast<std::uint32_t>(header[offset + 2]) << 8 |
               static_cast<std::uint32_t>(header[offset + 3]);
    };
    if (!in || std::string(reinterpret_cast<char*>(header) + 1, 3) != "PNG") {
        return {0, 0};
    }
    return {at(16), at(20)};
}

TEST(InstallRulesTest, TheProgramItsIconsAndItsDesktopEntryAreInstalled) {
    const TempDir prefix;
    const ProgramResult install =
        runProgram(CMAKE_COMMAND_PATH, {"--install", BUILD_TREE, "--prefix", prefix.path().string(),
                                        "--component", "bootstrap"},
                   prefix.path());
    ASSERT_EQ(install.exitCode, 0) << install.standardOutput << install.standardError;

    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(prefix.path())) {
        if (entry.is_regular_file()) {
            files.insert(fs::relative(entry.path(), prefix.path()).string());
        }
    }
    std::set<std::string> expected{"bin/quorin-bootstrap",
                                   "share/applications/quorin-bootstrap.desktop",
                                   "share/icons/hicolor/scalable/apps/quorin-bootstrap.svg"};
    for (const int size : {16, 32, 48, 64, 128, 256}) {
        const std::string folder = std::to_string(size) + "x" + std::to_string(size);
        const std::string icon = "share/icons/hicolor/" + folder + "/apps/quorin-bootstrap.png";
        expected.insert(icon);
        // A theme folder promises its size: a picture of another size is scaled blurry.
        EXPECT_EQ(pngSize(prefix.path() / icon),
                  std::make_pair(static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(size)))
            << icon;
    }
    EXPECT_EQ(files, expected);

    const fs::path program = prefix.path() / "bin/quorin-bootstrap";
    EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
    const ProgramResult usage = runProgram(program, {"--no-such-option"}, prefix.path());
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_NE(usage.standardError.find("usage: bootstrap"), std::string::npos) << usage.standardError;

    const fs::path entry = prefix.path() / "share/applications/quorin-bootstrap.desktop";
    const ProgramResult validation = runProgram("/usr/bin/desktop-file-validate", {entry.string()},
                                                prefix.path());
    EXPECT_EQ(validation.exitCode, 0) << validation.standardOutput << validation.standardError;
    const std::string text = readFile(entry);
    EXPECT_NE(text.find("\nExec=quorin-bootstrap\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=quorin-bootstrap\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorin::test
