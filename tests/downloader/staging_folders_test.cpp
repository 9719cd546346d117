#include "downloader/staging_folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "platform/user_folders.h"
#include "support/deployment_values.h"
#include "tests/support/recording_monitor.h"
#include "tests/support/zip/archive_builder.h"
#include "tests/test_util/env_override.h"
#include "tests/test_util/temp_dir.h"
#include "tests/test_util/working_directory.h"

namespace quorin::common::cloud {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Every regular file below `folder`, as relative paths.
std::set<std::string> filesBelow(const fs::path& folder) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files.insert(fs::relative(entry.path(), folder).string());
        }
    }
    return files;
}

class StagingFoldersTest : public testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", (home_ / "home").string())
            .unset("XDG_DATA_HOME")
            .unset("XDG_CONFIG_HOME");
        fs::create_directories(home_ / "home");
        overrideDeploymentValue(DeploymentField::RefId, "REF7");
    }
    void TearDown() override { overrideDeploymentValue(DeploymentField::RefId, std::nullopt); }

    void archive(const std::string& name, const std::string& entry) {
        test::ArchiveBuilder(download_ / name).add(entry, "content of " + entry);
    }

    test::EnvOverride env_;
    TempDir home_;
    fs::path download_ = home_ / "download";
    fs::path installer_ = home_ / "installer";
    std::shared_ptr<test::RecordingMonitor> monitor_ = std::make_shared<test::RecordingMonitor>();
};

TEST_F(StagingFoldersTest, FoldersFollowTheUsersXdgFolders) {
    const fs::path home = home_ / "home";
    EXPECT_EQ(GetDownloadFolder(), home / ".local/share/Temp/quorin_dlREF7");
    EXPECT_TRUE(fs::is_directory(home / ".local/share/Temp/quorin_dlREF7"));

    env_.set("XDG_DATA_HOME", (home_ / "data").string());
    EXPECT_EQ(GetDownloadFolder(), home_ / "data/Temp/quorin_dlREF7");
    env_.set("XDG_DATA_HOME", "relative/data");  // invalid, so ignored
    EXPECT_EQ(platform::localAppDataFolder(), home / ".local/share");

    // No user-dirs.dirs: ~/Desktop, made when missing.
    const fs::path installer = CreateInstallerFolder("Zelto_Installer");
    EXPECT_EQ(installer.parent_path(), home / "Desktop");
    EXPECT_TRUE(std::regex_match(installer.filename().string(),
                                 std::regex(R"(Zelto_Installer_REF7_\d\d-[A-Z][a-z]{2}-\d{4}_\d\d-\d\d-\d\d)")));
    EXPECT_TRUE(fs::is_directory(installer));
}

TEST_F(StagingFoldersTest, DesktopComesFromUserDirs) {
    const fs::path home = home_ / "home";
    struct Case {
        std::string line;
        fs::path desktop;
    };
    const Case cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"", home / "Schreibtisch"},
        {"  XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"", home / "My \"Desk\""},
        {"XDG_DESKTOP_DIR=\"$HOME\"", home},
        {"XDG_DESKTOP_DIR=\"/srv/desk\"", "/srv/desk"},
        {"XDG_DESKTOP_DIR=\"relative\"", home / "Desktop"},
        {"XDG_DESKTOP_DIR=$HOME/unquoted", home / "Desktop"},
        {"# XDG_DESKTOP_DIR=\"$HOME/commented\"", home / "Desktop"},
        {"XDG_DESKTOP_DIR=\"$HOMEWORK\"", home / "Desktop"},
    };
    env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
    fs::create_directories(home_ / "config");
    for (const Case& c : cases) {
        writeFile(home_ / "config/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n" + c.line + "\n");
        EXPECT_EQ(platform::desktopFolder(), c.desktop) << c.line;
    }
    env_.unset("HOME");  // the password database still knows a home
    EXPECT_FALSE(platform::homeFolder().empty());
}

TEST_F(StagingFoldersTest, DeliveryCopiesFilesAndExtractsArchivesByName) {
    fs::create_directories(download_);
    fs::create_directories(installer_);
    archive("setup.zip", "setup.exe");
    archive("tools#win#pack.zip", "tool.exe");
    archive("#top.zip", "top.txt");
    archive("docs##manual.zip", "manual.txt");
    archive("..#..#escape.zip", "escaped.txt");
    writeFile(download_ / "reference", "ref");
    writeFile(download_ / "Reference", "REF");
    writeFile(download_ / "readme.txt", "read me");
    writeFile(download_ / "Setup.ZIP", "not an archive by its name");
    writeFile(download_ / "archive.zip.part", "not an archive either");

    ASSERT_TRUE(DeliverInstaller(download_.string(), installer_.string(), monitor_));

    EXPECT_EQ(filesBelow(installer_),
              (std::set<std::string>{"setup.exe", "tools/win/tool.exe", "top.txt",
                                     "docs/manual.txt", "escaped.txt", "reference",
                                     "cloudfiles/reference", "Reference", "readme.txt",
                                     "Setup.ZIP", "archive.zip.part"}));
    EXPECT_EQ(readFile(installer_ / "cloudfiles/reference"), "ref");
    EXPECT_EQ(readFile(installer_ / "Setup.ZIP"), "not an archive by its name");
    EXPECT_FALSE(fs::exists(home_ / "escaped.txt"));
    EXPECT_TRUE(fs::exists(download_ / "setup.zip"));  // delivery only reads the download folder
}

TEST_F(StagingFoldersTest, CloudIniOfTheWorkingDirectoryTravelsInCloudfiles) {
    fs::create_directories(download_);
    fs::create_directories(installer_);
    writeFile(download_ / "readme.txt", "read me");
    const fs::path work = home_ / "work";
    fs::create_directories(work);
    test::WorkingDirectory cwd(work);

    DeliverInstaller(download_.string(), installer_.string(), monitor_);
    EXPECT_FALSE(fs::exists(installer_ / "cloudfiles"));  // neither reference nor cloud.ini

    writeFile(work / "cloud.ini", "enable_proxy = true\nproxy = proxy:8888\n");
    DeliverInstaller(download_.string(), installer_.string(), monitor_);
    EXPECT_EQ(readFile(installer_ / "cloudfiles/cloud.ini"), readFile(work / "cloud.ini"));
}

TEST_F(StagingFoldersTest, DeliveryFailuresAreErrorsAndKeepWhatWasDone) {
    fs::create_directories(download_ / "a-folder");
    fs::create_directories(installer_);
    EXPECT_THROW(DeliverInstaller(download_.string(), installer_.string(), monitor_),
                 fs::filesystem_error);

    fs::remove(download_ / "a-folder");
    writeFile(download_ / "broken.zip", "this is no zip archive");
    EXPECT_ANY_THROW(DeliverInstaller(download_.string(), installer_.string(), monitor_));
    EXPECT_TRUE(fs::exists(download_ / "broken.zip"));
}

TEST_F(StagingFoldersTest, RemoveFolderDeletesEverythingButWhatALinkPointsTo) {
    fs::create_directories(download_ / "sub");
    writeFile(download_ / "sub/file", "x");
    writeFile(home_ / "outside", "keep");
    fs::create_symlink(home_ / "outside", download_ / "link");
    EXPECT_TRUE(RemoveFolder(download_.string()));
    EXPECT_FALSE(fs::exists(download_));
    EXPECT_EQ(readFile(home_ / "outside"), "keep");
    EXPECT_TRUE(RemoveFolder((home_ / "never-there").string()));
}

}  // namespace
}  // namespace quorin::common::cloud
