#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "downloader/staging_folders.h"
#include "tests/support/recording_monitor.h"
#include "tests/support/zip/archive_builder.h"
#include "tests/test_util/non_ascii_names.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::common::cloud {
namespace {

namespace fs = std::filesystem;
using test::nonAsciiFolder;
using test::nonAsciiNames;

// A user whose profile folder has such a name, and a file set whose files, archives and entries
// have them too. The folders reach the delivery as UTF-8 text, as the layers above hand them
// over; the results are read back by the system's UTF-16 names alone.
class StagingFoldersWindowsTest : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(download_);
        fs::create_directories(installer_);
        for (const test::NonAsciiName& name : nonAsciiNames()) {
            test::writeFile(download_ / name.wide, std::string("listed ") + name.label);
        }
        // Its entries go below "Handbuch", the part before "#".
        test::ArchiveBuilder builder(download_ / L"Handbuch#\u00DCbersicht.zip");
        for (const test::NonAsciiName& name : nonAsciiNames()) {
            builder.add(nonAsciiFolder().utf8 + "/" + name.utf8,
                        std::string("packed ") + name.label);
        }
    }

    static std::string text(const fs::path& path) { return test::utf8Text(path.u8string()); }

    test::TempDir root_;
    const fs::path profile_ = root_.path() / nonAsciiFolder().wide;
    const fs::path download_ = profile_ / L"AppData" / L"Temp" / L"quorin_dl\u00C9";
    const fs::path installer_ = profile_ / L"Desktop" / L"Installer J\u00FCrgen";
};

TEST_F(StagingFoldersWindowsTest, TheInstallerFolderGetsEveryFileUnderItsName) {
    ASSERT_TRUE(DeliverInstaller(text(download_), text(installer_),
                                 std::make_shared<test::RecordingMonitor>()));

    std::set<std::wstring> delivered{L"Handbuch"};
    std::set<std::wstring> unpacked;
    for (const test::NonAsciiName& name : nonAsciiNames()) {
        delivered.insert(name.wide);
        unpacked.insert(name.wide);
        EXPECT_EQ(test::readFile(installer_ / name.wide), std::string("listed ") + name.label);
        EXPECT_EQ(test::readFile(installer_ / L"Handbuch" / nonAsciiFolder().wide / name.wide),
                  std::string("packed ") + name.label);
    }
    EXPECT_EQ(test::storedNames(installer_), delivered);
    EXPECT_EQ(test::storedNames(installer_ / L"Handbuch" / nonAsciiFolder().wide), unpacked);
}

TEST_F(StagingFoldersWindowsTest, AnIncompleteInstallerFolderIsRemovedWhole) {
    ASSERT_TRUE(DeliverInstaller(text(download_), text(installer_),
                                 std::make_shared<test::RecordingMonitor>()));

    EXPECT_TRUE(RemoveFolder(text(installer_)));

    EXPECT_FALSE(fs::exists(installer_));
    EXPECT_EQ(test::storedNames(installer_.parent_path()), std::set<std::wstring>{});
}

}  // namespace
}  // namespace quorin::common::cloud
