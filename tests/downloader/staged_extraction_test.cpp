/*
 * Tests StagedExtraction, which unpacks downloaded zip archives into a staging folder inside an
 * owned "Temp" folder, and how its result feeds MoveInInstallerFolder and DeliverInstaller. The
 * fixture points HOME into a temporary root and clears the XDG variables, so the desktop resolves
 * to home/Desktop. It also fixes the RefId deployment value to "REF7" for the length of each test.
 * The order of calls is: construct, which clears leftovers; add each downloaded file; finish,
 * which gives the folder and the names of the archives it staged; move the folder onto the
 * desktop; then deliver with those names so they are not unpacked twice. An extraction destroyed
 * without a successful move removes its staging folder.
 */
#include "downloader/staged_extraction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "downloader/staging_folders.h"
#include "platform/owned_folder.h"
#include "support/deployment_values.h"
#include "support/storage_error.h"
#include "support/time_text.h"
#include "support/zip/zip_errors.h"
#include "tests/support/recording_monitor.h"
#include "tests/support/zip/archive_builder.h"
#include "tests/test_util/env_override.h"
#include "tests/test_util/folder_tree.h"
#include "tests/test_util/small_file_system.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::common::cloud {
namespace {

namespace fs = std::filesystem;
using test::filesBelow;
using test::readFile;
using test::writeFile;

std::vector<std::string> unzipNotices(const test::RecordingMonitor& monitor) {
    std::vector<std::string> notices;
    for (const test::Report& report : monitor.reports) {
        if (report.kind == Notice && report.text.rfind("unzip://", 0) == 0) {
            notices.push_back(report.text);
        }
    }
    return notices;
}

class StagedExtractionTest : public testing::Test {
protected:
    void SetUp() override {
        // Clearing both XDG variables makes the data and desktop folders fall back to their places
        // under this HOME.
        env_.set("HOME", home().string()).unset("XDG_DATA_HOME").unset("XDG_CONFIG_HOME");
        fs::create_directories(home());
        fs::create_directories(download_);
        // Staging and installer folder names end in the RefId, so fixing it fixes the expected
        // names.
        overrideDeploymentValue(DeploymentField::RefId, "REF7");
    }
    // Resetting to nullopt keeps the override from leaking into later tests.
    void TearDown() override { overrideDeploymentValue(DeploymentField::RefId, std::nullopt); }

    fs::path home() const { return root_ / "home"; }
    // The staging folder is the fixed prefix followed by the RefId, inside the owned Temp folder.
    fs::path staging() const { return temp_.path() / "quorin_unpackREF7"; }
    // Builds a zip in the download folder with one entry whose content is "content of <entry>",
    // and returns its path as the string add() takes.
    std::string archive(const std::string& name, const std::string& entry) {
        test::ArchiveBuilder(download_ / name).add(entry, "content of " + entry);
        return (download_ / name).string();
    }

    test::EnvOverride env_;
    test::TempDir root_;
    fs::path download_ = root_ / "download";
    // Declared after root_, so the owned Temp folder is made inside the existing root and
    // destroyed before it.
    platform::OwnedFolder temp_ = platform::OwnedFolder::makeIn(root_.path(), "Temp");
};

// Archives are unpacked as they come, laid out as the installer folder holds them; the folder
// then becomes the installer folder, and the delivery adds only what was not staged.
TEST_F(StagedExtractionTest, StagedArchivesBecomeTheInstallerFolderAndTheDeliveryAddsTheRest) {
    // A staging folder left by an earlier run is planted before construction, so the next check
    // shows the constructor clears it.
    fs::create_directories(staging());
    writeFile(staging() / "earlier run.txt", "left by a run that ended early");

    StagedExtraction extraction(temp_, "quorin_unpackREF7");
    EXPECT_FALSE(fs::exists(staging() / "earlier run.txt"));
    extraction.add(archive("setup.zip", "setup.exe"));
    // The '#' parts of the name become folders with the last part dropped: "tools#win#pack.zip"
    // puts tool.exe at tools/win/tool.exe.
    extraction.add(archive("tools#win#pack.zip", "tool.exe"));
    writeFile(download_ / "readme.txt", "read me");
    // A file that is not a zip archive is accepted by add() but neither unpacked nor listed among
    // the staged archives.
    extraction.add((download_ / "readme.txt").string());
    const StagedExtraction::Staged staged = extraction.finish();

    EXPECT_EQ(staged.folder, staging());
    EXPECT_EQ(staged.archives, (std::set<std::string>{"setup.zip", "tools#win#pack.zip"}));
    EXPECT_EQ(filesBelow(staged.folder), (std::set<std::string>{"setup.exe", "tools/win/tool.exe"}));

    // Made after finish(), so only the delivery can unpack it.
    archive("late.zip", "late.txt");  // in the download folder, never staged
    // Equal inode numbers show that a file was moved rather than written again.
    const auto inode = [](const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status.st_ino;
    };
    const ino_t stagedSetup = inode(staged.folder / "setup.exe");
    // The staged folder itself is renamed onto the desktop, so the staging path is gone afterwards
    // and the result carries mode 0755.
    const fs::path installer = MoveInInstallerFolder("Zelto_Installer", staged.folder);
    ASSERT_FALSE(installer.empty());
    EXPECT_EQ(installer.parent_path(), home() / "Desktop");
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(fs::status(installer).permissions() & fs::perms::all, fs::perms(0755));

    const auto monitor = std::make_shared<test::RecordingMonitor>();
    // Passing staged.archives tells the delivery which archives already sit in the folder, so it
    // copies the plain file and unpacks only late.zip.
    ASSERT_TRUE(DeliverInstaller(download_.string(), installer.string(), monitor, staged.archives));
    EXPECT_EQ(filesBelow(installer), (std::set<std::string>{"setup.exe", "tools/win/tool.exe",
                                                            "late.txt", "readme.txt"}));
    EXPECT_EQ(readFile(installer / "tools/win/tool.exe"), "content of tool.exe");
    // The setup.exe from the staging folder is still the same file, so the delivery did not
    // extract setup.zip over it.
    EXPECT_EQ(inode(installer / "setup.exe"), stagedSetup) << "a staged archive is not unpacked again";
    // One notice for what came staged, one for late.zip; tools#win#pack.zip's would name its folder.
    EXPECT_EQ(unzipNotices(*monitor),
              std::vector<std::string>(2, "unzip://" + installer.string()));
}

// A damaged archive is not staged: the delivery meets it, deletes it and names it, as ever.
TEST_F(StagedExtractionTest, ADamagedArchiveIsLeftToTheDelivery) {
    StagedExtraction extraction(temp_, "quorin_unpackREF7");
    writeFile(download_ / "broken.zip", "no zip archive at all");
    // The broken archive is offered first, before a good one, to show a failure does not stop
    // later archives from being staged.
    extraction.add((download_ / "broken.zip").string());
    extraction.add(archive("setup.zip", "setup.exe"));
    const StagedExtraction::Staged staged = extraction.finish();
    // Only the good archive is listed, so the delivery still meets the broken one in the download
    // folder.
    EXPECT_EQ(staged.archives, std::set<std::string>{"setup.zip"});

    const fs::path installer = MoveInInstallerFolder("Zelto_Installer", staged.folder);
    ASSERT_FALSE(installer.empty());
    // The delivery raises DamagedArchive for the unstaged broken archive and deletes it, while the
    // staged setup.zip stays in the download folder.
    EXPECT_THROW(DeliverInstaller(download_.string(), installer.string(),
                                  std::make_shared<test::RecordingMonitor>(), staged.archives),
                 DamagedArchive);
    EXPECT_FALSE(fs::exists(download_ / "broken.zip"));
    EXPECT_TRUE(fs::exists(download_ / "setup.zip"));
}

// A run that pauses or fails before its delivery leaves nothing of the staging behind.
TEST_F(StagedExtractionTest, ARunEndedBeforeItsDeliveryRemovesTheStagingFolder) {
    {
        // The extraction is destroyed at the end of this scope without finish() or a move, as when
        // a run stops early.
        StagedExtraction extraction(temp_, "quorin_unpackREF7");
        extraction.add(archive("setup.zip", "setup.exe"));
        extraction.add(archive("more.zip", "more.exe"));
    }
    EXPECT_FALSE(fs::exists(staging()));
    // Cleanup touches only the staging folder, never the downloaded archives.
    EXPECT_TRUE(fs::exists(download_ / "setup.zip"));
}

// A folder cannot move to another file system: it stays where it is while the caller delivers
// everything afresh, and the desktop gets nothing of it.
TEST_F(StagedExtractionTest, ADesktopOnAnotherFileSystemGetsNothingMoved) {
    // Mounts a small separate file system at the desktop so the rename cannot cross to it, and
    // skips the test when it cannot be mounted.
    test::SmallFileSystem desktop(home() / "Desktop", 1024 * 1024);
    if (!desktop.mounted()) {
        GTEST_SKIP() << desktop.skipReason();
    }
    // Held in an optional so the test can destroy the extraction at a chosen point with reset().
    std::optional<StagedExtraction> extraction(std::in_place, temp_, "quorin_unpackREF7");
    extraction->add(archive("setup.zip", "setup.exe"));
    const StagedExtraction::Staged staged = extraction->finish();

    // An empty path reports that the move failed, while the staged files stay in place for the
    // caller.
    EXPECT_EQ(MoveInInstallerFolder("Zelto_Installer", staged.folder), fs::path());
    EXPECT_EQ(filesBelow(staging()), std::set<std::string>{"setup.exe"});
    EXPECT_TRUE(fs::is_empty(desktop.folder()));
    // Only destruction removes the staging folder that was not moved.
    extraction.reset();
    EXPECT_FALSE(fs::exists(staging())) << "what was not moved goes with the run";
}

// The staged folder never replaces what stands at the installer folder's name.
TEST_F(StagedExtractionTest, ATakenNameIsNeverReplaced) {
    // The names hold the second: retry on the rare tick between naming and moving.
    for (int attempt = 0; attempt < 5; ++attempt) {
        StagedExtraction extraction(temp_, "quorin_unpackREF7");
        extraction.add(archive("setup.zip", "setup.exe"));
        const StagedExtraction::Staged staged = extraction.finish();
        fs::remove_all(home() / "Desktop");
        fs::create_directories(home() / "Desktop");
        const std::string stamp = stagingTimeStampNow();
        // Occupies the first name the move would pick: the installer name, the RefId and the
        // current stamp.
        const fs::path base = home() / "Desktop" / ("Zelto_Installer_REF7_" + stamp);
        fs::create_directory(base);
        writeFile(base / "earlier run.txt", "kept");

        const fs::path moved = MoveInInstallerFolder("Zelto_Installer", staged.folder);
        // If the second changed, the move may have used a different stamp and the expectations
        // below would not hold.
        if (stagingTimeStampNow() != stamp) {
            continue;
        }
        // With the plain name taken, the move takes the suffix "_2" and leaves the existing
        // folder's contents alone.
        EXPECT_EQ(moved, fs::path(base.string() + "_2"));
        EXPECT_EQ(filesBelow(base), std::set<std::string>{"earlier run.txt"});
        EXPECT_EQ(filesBelow(moved), std::set<std::string>{"setup.exe"});
        return;
    }
    // Reached only when all five attempts straddled a change of second.
    FAIL() << "the clock ticked over during every attempt";
}

}  // namespace
}  // namespace quorin::common::cloud
