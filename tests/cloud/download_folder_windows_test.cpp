#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "cloud/download_folder.h"
#include "cloud/download_target.h"
#include "tests/test_util/non_ascii_names.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::common::cloud {
namespace {

namespace fs = std::filesystem;
using test::nonAsciiFolder;
using test::nonAsciiNames;

// The download folder of a user whose profile has such a name, as the layers above hand it
// over: UTF-8 text.
class DownloadFolderWindowsTest : public testing::Test {
  protected:
    void SetUp() override { fs::create_directory(folder_); }

    std::string utf8Path(const test::NonAsciiName& name) const {
        return folderText_ + "/" + name.utf8;
    }

    test::TempDir root_;
    const fs::path folder_ = root_.path() / nonAsciiFolder().wide;
    const std::string folderText_ =
        test::utf8Text(root_.path().u8string()) + "/" + nonAsciiFolder().utf8;
};

TEST_F(DownloadFolderWindowsTest, ADownloadIsWrittenAndResumedUnderItsName) {
    for (const test::NonAsciiName& name : nonAsciiNames()) {
        {
            DownloadTarget fresh(utf8Path(name), false);
            fresh << "first part of " << name.label;
            fresh.close();
            EXPECT_TRUE(fresh.intact()) << name.label << ": " << fresh.failure();
        }
        {
            DownloadTarget resumed(utf8Path(name), true);
            resumed << ", the rest";
            resumed.close();
            EXPECT_TRUE(resumed.intact()) << name.label << ": " << resumed.failure();
        }
        EXPECT_EQ(test::readFile(folder_ / name.wide),
                  std::string("first part of ") + name.label + ", the rest");
    }
}

TEST_F(DownloadFolderWindowsTest, OnlyWhatTheListingNamesStays) {
    std::set<std::string> listed;
    std::set<std::wstring> kept;
    bool list = true;
    for (const test::NonAsciiName& name : nonAsciiNames()) {
        test::writeFile(folder_ / name.wide, name.label);
        fs::create_directories(folder_ / (name.wide + L" Ordner") / name.wide);
        if (list) {
            listed.insert(name.utf8);
            kept.insert(name.wide);
        }
        list = !list;
    }

    removeUnlistedEntries(folderText_, listed);

    EXPECT_EQ(test::storedNames(folder_), kept);
}

}  // namespace
}  // namespace quorin::common::cloud
