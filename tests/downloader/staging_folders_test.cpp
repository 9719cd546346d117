/*
 * Tests the folder helpers around a download: where the download and installer folders are placed
 * under the user's XDG folders, and how DeliverInstaller copies, links or extracts the download
 * folder's files into the installer folder. It also covers the checks made before a folder is
 * deleted from, and the errors for damaged archives and for full or read-only disks.
 * StagingFoldersTest points HOME into a TempDir, clears XDG overrides, fixes RefId to "REF7", and
 * provides a download folder, an installer folder and a RecordingMonitor. DeliveryStorageTest adds
 * a download folder made in advance and helpers that return a StorageError's text. Tests that need
 * a small separate file system skip when it cannot be mounted.
 */
#include "downloader/staging_folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "platform/owned_folder.h"
#include "platform/user_folders.h"
#include "support/deployment_values.h"
#include "support/storage_error.h"
#include "support/time_text.h"
#include "support/zip/zip_errors.h"
#include "tests/support/recording_monitor.h"
#include "tests/support/zip/archive_builder.h"
#include "tests/test_util/captured_log.h"
#include "tests/test_util/env_override.h"
#include "tests/test_util/folder_tree.h"
#include "tests/test_util/small_file_system.h"
#include "tests/test_util/temp_dir.h"
#include "tests/test_util/working_directory.h"

namespace quorin::common::cloud {
namespace {

namespace fs = std::filesystem;
using test::filesBelow;
using test::readFile;
using test::TempDir;
using test::writeFile;

class StagingFoldersTest : public testing::Test {
protected:
    void SetUp() override {
        // HOME lies one level below the TempDir, so folders such as documents, work and elsewhere
        // can sit beside it and outside the user's home.
        env_.set("HOME", (home_ / "home").string())
            .unset("XDG_DATA_HOME")
            .unset("XDG_CONFIG_HOME");
        fs::create_directories(home_ / "home");
        // Every expected folder name ends in this RefId.
        overrideDeploymentValue(DeploymentField::RefId, "REF7");
    }
    void TearDown() override { overrideDeploymentValue(DeploymentField::RefId, std::nullopt); }

    // Each archive holds one entry whose content is "content of <entry>".
    void archive(const std::string& name, const std::string& entry) {
        test::ArchiveBuilder(download_ / name).add(entry, "content of " + entry);
    }

    test::EnvOverride env_;
    TempDir home_;
    fs::path download_ = home_ / "download";
    fs::path installer_ = home_ / "installer";
    // Shared by all deliveries of a test and never inspected here; it only satisfies
    // DeliverInstaller's parameter.
    std::shared_ptr<test::RecordingMonitor> monitor_ = std::make_shared<test::RecordingMonitor>();
};

TEST_F(StagingFoldersTest, FoldersFollowTheUsersXdgFolders) {
    const fs::path home = home_ / "home";
    // With XDG_DATA_HOME unset the data folder is ~/.local/share, and the download folder is Temp/
    // plus the prefix and RefId below it, made on the call.
    EXPECT_EQ(GetDownloadFolder(), home / ".local/share/Temp/quorin_dlREF7");
    EXPECT_TRUE(fs::is_directory(home / ".local/share/Temp/quorin_dlREF7"));

    env_.set("XDG_DATA_HOME", (home_ / "data").string());
    EXPECT_EQ(GetDownloadFolder(), home_ / "data/Temp/quorin_dlREF7");
    // XDG_DATA_HOME must be absolute; a relative value falls back to the default under HOME.
    env_.set("XDG_DATA_HOME", "relative/data");  // invalid, so ignored
    EXPECT_EQ(platform::localAppDataFolder(), home / ".local/share");

    // No user-dirs.dirs: ~/Desktop, made when missing.
    const fs::path installer = CreateInstallerFolder("Zelto_Installer");
    EXPECT_EQ(installer.parent_path(), home / "Desktop");
    EXPECT_TRUE(std::regex_match(installer.filename().string(),
                                 std::regex(R"(Zelto_Installer_REF7_\d\d-[A-Z][a-z]{2}-\d{4}_\d\d-\d\d-\d\d)")));
    EXPECT_TRUE(fs::is_directory(installer));
}

// Only a quoted value that is "$HOME", starts with "$HOME/", or is absolute is taken, with \"
// unescaped. Relative, unquoted and commented values fall back to ~/Desktop, as does "$HOMEWORK",
// where HOME is not followed by '/' or the closing quote.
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
        // A different XDG entry comes first in each file, so the parser must pick the desktop line
        // rather than the first line.
        writeFile(home_ / "config/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n" + c.line + "\n");
        EXPECT_EQ(platform::desktopFolder(), c.desktop) << c.line;
    }
    // homeFolder falls back to the user's entry in the password database when HOME is unset.
    env_.unset("HOME");  // the password database still knows a home
    EXPECT_FALSE(platform::homeFolder().empty());
}

// Only a lower-case ".zip" suffix marks an archive, so Setup.ZIP and archive.zip.part are copied
// as they are. '#' parts become folders with the last part dropped. Empty and ".." parts are
// dropped too: "#top.zip" and "..#..#escape.zip" unpack at the top, and "docs##manual.zip" unpacks
// into docs.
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
    // The run's lock file must not be delivered; it is absent from the expected set.
    writeFile(download_ / ".quorin-run.lock", "");  // the lock of the run that delivers

    // The three-argument form has no set of staged archives, so every archive is unpacked.
    ASSERT_TRUE(DeliverInstaller(download_.string(), installer_.string(), monitor_));

    EXPECT_EQ(filesBelow(installer_),
              (std::set<std::string>{"setup.exe", "tools/win/tool.exe", "top.txt",
                                     "docs/manual.txt", "escaped.txt", "reference",
                                     "cloudfiles/reference", "Reference", "readme.txt",
                                     "Setup.ZIP", "archive.zip.part"}));
    // "reference" is delivered twice, at the top and under cloudfiles, while "Reference" differs
    // in case and is only copied to the top.
    EXPECT_EQ(readFile(installer_ / "cloudfiles/reference"), "ref");
    EXPECT_EQ(readFile(installer_ / "Setup.ZIP"), "not an archive by its name");
    // The ".." parts did not lead the extraction out of the installer folder.
    EXPECT_FALSE(fs::exists(home_ / "escaped.txt"));
    EXPECT_TRUE(fs::exists(download_ / "setup.zip"));  // delivery only reads the download folder
}

// A cloud.ini in the current working directory is copied into cloudfiles of the installer folder;
// without it or a reference file, no cloudfiles folder is made.
TEST_F(StagingFoldersTest, CloudIniOfTheWorkingDirectoryTravelsInCloudfiles) {
    fs::create_directories(download_);
    fs::create_directories(installer_);
    writeFile(download_ / "readme.txt", "read me");
    const fs::path work = home_ / "work";
    fs::create_directories(work);
    // Changes the process's working directory to work for this test, which is where cloud.ini is
    // looked for.
    test::WorkingDirectory cwd(work);

    // The result is ignored; only the absence of cloudfiles matters for this delivery.
    DeliverInstaller(download_.string(), installer_.string(), monitor_);
    EXPECT_FALSE(fs::exists(installer_ / "cloudfiles"));  // neither reference nor cloud.ini

    // Readable by all, as an older version saved it.
    writeFile(work / "cloud.ini", "enable_proxy = true\nproxy = user:secret@proxy:8888\n");
    // Mode 0644 is set on the source so the check below shows the copy gets its own owner-only
    // mode instead of the source's mode.
    fs::permissions(work / "cloud.ini", static_cast<fs::perms>(0644));
    DeliverInstaller(download_.string(), installer_.string(), monitor_);
    const fs::path copy = installer_ / "cloudfiles/cloud.ini";
    EXPECT_EQ(readFile(copy), readFile(work / "cloud.ini"));
    // A copy of its own, for the owner's eyes only: what the installer does to it never reaches
    // the user's file.
    EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // A link count of 1 shows that no hard link was made to the user's file; the copy is separate
    // bytes.
    EXPECT_EQ(fs::hard_link_count(work / "cloud.ini"), 1u);
    EXPECT_FALSE(fs::equivalent(copy, work / "cloud.ini"));
    writeFile(copy, "changed by the installer");
    EXPECT_EQ(readFile(work / "cloud.ini"),
              "enable_proxy = true\nproxy = user:secret@proxy:8888\n");
}

// The download folder and "Temp" above it are deleted from: they are made for the owner alone,
// and anything but a real folder of the user's, closed to others, is refused before use.
TEST_F(StagingFoldersTest, TheDownloadFolderAndTempAreTheUsersAlone) {
    const fs::path data = home_ / "home/.local/share";
    const fs::path documents = home_ / "documents";
    fs::create_directories(documents);
    writeFile(documents / "letter.txt", "a letter");
    // With umask 0, any mode stricter than 0777 must have been set by the code itself, not by the
    // process mask.
    const mode_t umask = ::umask(0);  // what the program makes must not depend on it
    const fs::path folder = GetDownloadFolder();
    ::umask(umask);
    EXPECT_EQ(fs::status(data / "Temp").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    // Cleared so every case below plants its situation on a fresh tree.
    fs::remove_all(data / "Temp");

    struct Case {
        const char* name;
        std::function<void()> plant;
        fs::path refused;
        std::string reason;
    };
    const Case cases[] = {
        {"a link at Temp", [&] { fs::create_directory_symlink(documents, data / "Temp"); },
         data / "Temp", "it is a symbolic link"},
        {"a link at the download folder",
         [&] {
             // Temp is rebuilt with owner-only rights so the refusal comes from the link at the
             // download folder, not from Temp.
             fs::create_directories(data / "Temp");
             fs::permissions(data / "Temp", fs::perms::owner_all);
             fs::create_directory_symlink(documents, folder);
         },
         folder, "it is a symbolic link"},
        {"a Temp that others can write in",
         [&] {
             // The download folder is made first so Temp exists, then Temp alone is opened to
             // everyone; the message gives the mode in octal.
             fs::create_directories(folder);
             fs::permissions(data / "Temp", fs::perms::all);
         },
         data / "Temp", "other users can write in it (mode 0777)"},
        {"a file at the download folder",
         [&] {
             fs::create_directories(data / "Temp");
             fs::permissions(data / "Temp", fs::perms::owner_all);
             writeFile(folder, "a file");
         },
         folder, "it is not a folder"},
    };
    // After each refusal the user's letter is untouched and no download folder was made through a
    // link into documents.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        try {
            GetDownloadFolder();
            ADD_FAILURE() << "not refused";
        } catch (const platform::UnsafeFolder& error) {
            EXPECT_EQ(error.what(), "Refusing the folder " + c.refused.string() + ": " + c.reason);
        }
        EXPECT_EQ(readFile(documents / "letter.txt"), "a letter");
        EXPECT_FALSE(fs::exists(documents / "quorin_dlREF7"));
        // Removes whatever the case planted; remove_all deletes a link at Temp without following
        // it, so documents remain.
        fs::remove_all(data / "Temp");
    }
}

// Folders that already stand at the installer folder's names, and what must stay of them.
struct Occupants {
    explicit Occupants(const fs::path& base, const fs::path& elsewhere) {
        fs::create_directories(base);
        writeFile(base / "earlier run.txt", "earlier");
        writeFile(fs::path(base.string() + "_2"), "a file");
        fs::create_symlink(elsewhere / "missing", fs::path(base.string() + "_3"));
        fs::create_directory_symlink(elsewhere, fs::path(base.string() + "_4"));
    }
};

// Two calls within the same second must each get a new, empty folder, with the suffix counting on
// past every name already taken.
TEST_F(StagingFoldersTest, EveryInstallerFolderIsNewEvenWithinOneSecond) {
    const fs::path desktop = home_ / "home/Desktop";
    const fs::path elsewhere = home_ / "elsewhere";
    fs::create_directories(elsewhere);
    // The names hold the second: retry on the rare tick between naming and creating.
    for (int attempt = 0; attempt < 5; ++attempt) {
        fs::remove_all(desktop);
        const std::string stamp = stagingTimeStampNow();
        const fs::path base = desktop / ("Zelto_Installer_REF7_" + stamp);
        const Occupants occupants(base, elsewhere);
        const fs::path first = CreateInstallerFolder("Zelto_Installer");
        const fs::path second = CreateInstallerFolder("Zelto_Installer");
        if (stagingTimeStampNow() != stamp) {
            continue;
        }
        // The occupants fill the plain name through "_4", so the calls get "_5" and then "_6".
        EXPECT_EQ(first, fs::path(base.string() + "_5"));
        EXPECT_EQ(second, fs::path(base.string() + "_6"));
        for (const fs::path& made : {first, second}) {
            // symlink_status makes a link to a folder fail this check, so each result must be a
            // real folder.
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(made)));
            EXPECT_TRUE(fs::is_empty(made));
        }
        // What stood at the names is as it was.
        EXPECT_EQ(filesBelow(base), std::set<std::string>{"earlier run.txt"});
        EXPECT_EQ(readFile(fs::path(base.string() + "_2")), "a file");
        EXPECT_TRUE(fs::is_symlink(fs::path(base.string() + "_3")));
        // Nothing was created through the "_4" link, so the folder it points to stays empty.
        EXPECT_TRUE(fs::is_empty(elsewhere));
        return;
    }
    FAIL() << "the clock ticked over during every attempt";
}

// A desktop that cannot be written turns into a StorageError naming the folder it tried, up to the
// stamp, and ending with the system's error text.
TEST_F(StagingFoldersTest, AnInstallerFolderThatCannotBeMadeIsAStorageError) {
    test::SmallFileSystem desktop(home_ / "home/Desktop", 1024 * 1024);
    if (!desktop.mounted()) {
        GTEST_SKIP() << desktop.skipReason();
    }
    ASSERT_TRUE(desktop.makeReadOnly());
    try {
        CreateInstallerFolder("Zelto_Installer");
        FAIL() << "nothing thrown";
    } catch (const StorageError& error) {
        EXPECT_THAT(error.what(),
                    testing::StartsWith("Cannot create the installer folder " +
                                        (desktop.folder() / "Zelto_Installer_REF7_").string()));
        EXPECT_THAT(error.what(), testing::EndsWith(": Read-only file system"));
    }
}

// A subfolder in the download folder is rejected with a filesystem_error before the delivery
// writes anything, so the installer folder stays empty.
TEST_F(StagingFoldersTest, AFolderInTheDownloadFolderFailsBeforeAnythingIsWritten) {
    fs::create_directories(download_ / "a-folder");
    fs::create_directories(installer_);
    writeFile(download_ / "readme.txt", "read me");
    EXPECT_THROW(DeliverInstaller(download_.string(), installer_.string(), monitor_),
                 fs::filesystem_error);
    EXPECT_TRUE(fs::is_empty(installer_));
}

// An archive that cannot be unpacked because of its own bytes is deleted, so that the next run
// fetches it again; the other files of the download stay.
TEST_F(StagingFoldersTest, ADamagedArchiveIsDeletedAndNamedInTheError) {
    // 20,000 bytes of sample data make archives that open but fail later. One has its stored CRC
    // off by one bit (xor 1). The other declares 1000 bytes while its deflated stream holds all
    // 20,000. Each error reads "Damaged archive <name>: " and then the zip error's own text.
    const std::string good = test::sampleContent(20'000);
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string reason;
    };
    const Case cases[] = {
        {"no zip archive at all",
         [](const fs::path& path) { writeFile(path, "this is no zip archive"); },
         "Damaged archive setup.zip: The zip file is invalid or corrupted: it cannot be opened as "
         "a zip archive"},
        {"damaged entry data",
         [&](const fs::path& path) {
             test::ArchiveBuilder(path).addRawDeflated("data.bin", test::deflateWhole(good),
                                                       good.size(), test::crcOf(good) ^ 1u);
         },
         "Damaged archive setup.zip: The zip file is invalid or corrupted: entry data.bin: its CRC "
         "does not match its data"},
        {"an entry holding more than it declares",
         [&](const fs::path& path) {
             test::ArchiveBuilder(path).addRawDeflated("bomb.bin", test::deflateWhole(good), 1000,
                                                       test::crcOf(good.substr(0, 1000)));
         },
         "Damaged archive setup.zip: The zip file is invalid or corrupted: entry bomb.bin: it "
         "holds "
         "more than its declared 1000 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both folders are rebuilt so each case starts with only its archive and readme.txt.
        fs::remove_all(download_);
        fs::remove_all(installer_);
        fs::create_directories(download_);
        fs::create_directories(installer_);
        c.make(download_ / "setup.zip");
        writeFile(download_ / "readme.txt", "read me");
        try {
            DeliverInstaller(download_.string(), installer_.string(), monitor_);
            ADD_FAILURE() << "nothing thrown";
        } catch (const DamagedArchive& error) {
            EXPECT_EQ(std::string(error.what()), c.reason);
        }
        // The damaged archive is deleted so the next run downloads it again, while the other
        // downloaded file stays.
        EXPECT_FALSE(fs::exists(download_ / "setup.zip"));
        EXPECT_EQ(readFile(download_ / "readme.txt"), "read me");
    }
}

// The file system of the installer folder is the one that fills up; the verified download is not
// at fault and stays for the next run.
class DeliveryStorageTest : public StagingFoldersTest {
  protected:
    void SetUp() override {
        StagingFoldersTest::SetUp();
        // Made once here; tests that need other contents fill it themselves.
        fs::create_directories(download_);
    }
    // Delivers and answers the StorageError's reason; empty when none was thrown.
    std::string deliveryFailure() {
        try {
            DeliverInstaller(download_.string(), installer_.string(), monitor_);
        } catch (const StorageError& error) {
            return error.what();
        }
        return "";
    }
    // One archive of many small files: few bytes declared, a page each on tmpfs.
    void manySmallFiles(int count) {
        // The archive is written in full when the builder goes out of scope at the end of this
        // function.
        test::ArchiveBuilder builder(download_ / "setup.zip");
        for (int i = 0; i < count; ++i) {
            builder.add("data/f" + std::to_string(i) + ".txt", "x");
        }
    }
};

// A verified file reaches the installer folder as a second name of its bytes where both folders
// share a file system, and as a copy where they do not; either way the download stays whole and
// a file that stood at the name keeps its other names' content.
TEST_F(DeliveryStorageTest, VerifiedFilesAreLinkedOnOneFileSystemAndCopiedAcrossTwo) {
    // Same inode means the installer file is a second name of the download's bytes, not a copy.
    const auto inode = [](const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status.st_ino;
    };
    writeFile(download_ / "payload.bin", "verified bytes");
    fs::create_directories(installer_);
    writeFile(installer_ / "payload.bin", "an older file");
    // A second name of the old installer file is made outside both folders, to show the delivery
    // replaces the name instead of writing into the old file.
    fs::create_hard_link(installer_ / "payload.bin", home_ / "elsewhere.bin");

    ASSERT_TRUE(DeliverInstaller(download_.string(), installer_.string(), monitor_));
    EXPECT_EQ(readFile(installer_ / "payload.bin"), "verified bytes");
    EXPECT_EQ(inode(installer_ / "payload.bin"), inode(download_ / "payload.bin"));
    // The old file's other name keeps its bytes, so the delivery put a new name in place rather
    // than overwriting.
    EXPECT_EQ(readFile(home_ / "elsewhere.bin"), "an older file");

    // The folder is removed so a small separate file system can be mounted at its path, which
    // forces a copy instead of a link.
    fs::remove_all(installer_);
    test::SmallFileSystem other(installer_, 512 * 1024);
    if (!other.mounted()) {
        GTEST_SKIP() << other.skipReason();
    }
    ASSERT_TRUE(DeliverInstaller(download_.string(), installer_.string(), monitor_));
    EXPECT_EQ(readFile(installer_ / "payload.bin"), "verified bytes");
    EXPECT_EQ(readFile(download_ / "payload.bin"), "verified bytes");
}

TEST_F(DeliveryStorageTest, TooLittleSpaceIsRefusedBeforeAnythingIsWritten) {
    test::SmallFileSystem installer(installer_, 256 * 1024);
    if (!installer.mounted()) {
        GTEST_SKIP() << installer.skipReason();
    }
    test::ArchiveBuilder(download_ / "setup.zip").add("big.bin", std::string(2 * 1024 * 1024, 'a'));
    // The 2 MiB entry plus the 100 KiB reference counted twice (at the top and under cloudfiles)
    // come to about 2.2 MiB, far above the 256 KiB free.
    writeFile(download_ / "reference", std::string(100 * 1024, 'r'));  // copied twice

    const std::string reason = deliveryFailure();
    EXPECT_THAT(reason, testing::MatchesRegex("Not enough free space for the installer in " +
                                              installer_.string() +
                                              ": 2\\.2 MiB needed, 2[0-9][0-9]\\.[0-9] KiB free"));
    // The space check comes first, so nothing was written and the archive is kept.
    EXPECT_TRUE(fs::is_empty(installer_));
    EXPECT_TRUE(fs::exists(download_ / "setup.zip"));
}

TEST_F(DeliveryStorageTest, AFullDiskDuringTheDeliveryNamesTheFileAndKeepsTheArchive) {
    // 400 one-byte files pass the check by their bytes, but take a page each.
    test::SmallFileSystem installer(installer_, 512 * 1024);
    if (!installer.mounted()) {
        GTEST_SKIP() << installer.skipReason();
    }
    manySmallFiles(400);

    const std::string reason = deliveryFailure();
    // The error names the extracted file that could not be written, not the archive.
    EXPECT_THAT(reason, testing::MatchesRegex("Cannot write " + installer_.string() +
                                              "/data/f[0-9]+\\.txt: No space left on device"));
    EXPECT_TRUE(fs::exists(download_ / "setup.zip"));
}

TEST_F(DeliveryStorageTest, AReadOnlyInstallerFolderNamesTheFileAndKeepsTheDownload) {
    test::SmallFileSystem installer(installer_, 512 * 1024);
    if (!installer.mounted()) {
        GTEST_SKIP() << installer.skipReason();
    }
    // Set before the cases, so every write into the installer folder fails.
    ASSERT_TRUE(installer.makeReadOnly());
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string reason;
    };
    // An archive's failure is reported as "Cannot write" with the entry's target, a plain file's
    // as "Cannot copy" with both paths.
    const Case cases[] = {
        {"an archive", [this] { manySmallFiles(1); },
         "Cannot write " + installer_.string() + "/data/f0.txt: Read-only file system"},
        {"a plain file", [this] { writeFile(download_ / "readme.txt", "read me"); },
         "Cannot copy " + (download_ / "readme.txt").string() + " to " + installer_.string() +
             "/readme.txt: Read-only file system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(download_);
        fs::create_directories(download_);
        c.make();
        EXPECT_EQ(deliveryFailure(), c.reason);
        // The download folder still holds its file after the failed delivery.
        EXPECT_FALSE(fs::is_empty(download_));
    }
}

// Links inside the folder are removed as links and their targets are kept, and a path that does
// not exist counts as removed.
TEST_F(StagingFoldersTest, RemoveFolderDeletesEverythingButWhatALinkPointsTo) {
    fs::create_directories(download_ / "sub");
    writeFile(download_ / "sub/file", "x");
    writeFile(home_ / "outside", "keep");
    fs::create_directories(home_ / "outside-folder");
    writeFile(home_ / "outside-folder/inner", "keep too");
    fs::create_symlink(home_ / "outside", download_ / "link");
    fs::create_directory_symlink(home_ / "outside-folder", download_ / "sub/folder-link");
    EXPECT_TRUE(RemoveFolder(download_.string()));
    EXPECT_FALSE(fs::exists(download_));
    EXPECT_EQ(readFile(home_ / "outside"), "keep");
    EXPECT_EQ(readFile(home_ / "outside-folder/inner"), "keep too");
    EXPECT_TRUE(RemoveFolder((home_ / "never-there").string()));
}

// A folder to remove that is a link, or that others could have written in, is not emptied: what
// is in it or where it leads may not be the user's to lose.
TEST_F(StagingFoldersTest, RemoveFolderRefusesAFolderThatIsNotSafelyTheUsers) {
    const fs::path documents = home_ / "documents";
    struct Case {
        const char* name;
        std::function<void()> make;
        fs::path kept;  // where the user's file is
    };
    const Case cases[] = {
        {"a link to the user's documents",
         [&] { fs::create_directory_symlink(documents, download_); }, documents},
        {"a folder everyone can write in",
         [&] {
             // The documents folder itself becomes the folder to remove, so its letter is what
             // would be lost.
             fs::rename(documents, download_);
             fs::permissions(download_, fs::perms::all);
         },
         download_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(documents);
        writeFile(documents / "letter.txt", "a letter");
        c.make();
        // Captures warnings only for this case's call, so has() checks the message of this
        // refusal.
        test::CapturedLog log(WARNING);

        EXPECT_FALSE(RemoveFolder(download_.string()));

        EXPECT_EQ(readFile(c.kept / "letter.txt"), "a letter");
        EXPECT_TRUE(log.has("WARNING: Could not delete " + download_.string() +
                            ": Refusing the folder " + download_.string() + ": "))
            << log.text();
        // Removes the kept folder and, in the first case, the link left at the download folder's
        // path.
        fs::remove_all(c.kept);
        fs::remove(download_);
    }
}

}  // namespace
}  // namespace quorin::common::cloud
