/*
 * Tests that ContainedFolder keeps its file operations inside a root folder. SetUp gives the root
 * a regular file, a real folder and three symlinks: one to a folder, one to a file and one to a
 * missing name, all inside a sibling `outside`. Each test calls createFolders, replaceFile,
 * createUnnamedFile with nameFile, isOccupied or setLastWriteTime on names that are plain,
 * climbing or routed through those links. It then checks the results below the root and checks
 * that `outside` is unchanged.
 */
#include "platform/contained_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <set>
#include <string>

#include "tests/test_util/temp_dir.h"

namespace quorin::platform {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// A root folder with a sibling `outside` that the links inside the root point to.
class ContainedFolderTest : public ::testing::Test {
protected:
    // The dangling link's target "outside/nothing" is never created here, so tests can check
    // afterwards that nothing was written through that link.
    void SetUp() override {
        fs::create_directories(temp / "root/real");
        fs::create_directories(temp / "outside");
        writeFile(temp / "root/file", "f");
        writeFile(temp / "outside/victim", "keep");
        fs::create_directory_symlink(temp / "outside", temp / "root/folderlink");
        fs::create_symlink(temp / "outside/victim", temp / "root/filelink");
        fs::create_symlink(temp / "outside/nothing", temp / "root/dangling");
    }

    // Every path in these tests is built from this folder, so the root and `outside` are fresh for
    // each test.
    test::TempDir temp;
};

TEST_F(ContainedFolderTest, PathsWithARootOrParentComponentAreRefused) {
    const ContainedFolder folder(temp / "root");
    // A bare "..", a parent at the start, a parent reached after climbing out of a real folder,
    // and an absolute path: followed, the last three would land outside the root.
    for (const char* path : {"..", "../outside/new", "real/../../outside/new", "/tmp/new"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(folder.createFolders(path), fs::filesystem_error);
        EXPECT_THROW(folder.replaceFile(path, false), fs::filesystem_error);
        EXPECT_THROW(folder.isOccupied(path), fs::filesystem_error);
        // Unlike the other three calls, setLastWriteTime reports a refused path by returning false
        // instead of throwing.
        EXPECT_FALSE(folder.setLastWriteTime(path, std::tm{}));
    }
    // The real locations are checked too, so a refused call cannot have created anything before
    // throwing.
    EXPECT_FALSE(fs::exists("/tmp/new"));
    EXPECT_FALSE(fs::exists(temp / "outside/new"));
}

TEST_F(ContainedFolderTest, FoldersAreMadeBelowTheRootButNeverThroughLinksOrFiles) {
    const ContainedFolder folder(temp / "root");
    // Dot components and doubled separators are dropped, so exactly the folders a, a/b and a/b/c
    // are made.
    folder.createFolders("a/./b//c");
    EXPECT_TRUE(fs::is_directory(temp / "root/a/b/c"));
    // folderlink is refused both as a parent and as the final name, because it is a link even
    // though its target is a folder; the file and the dangling link are refused as parents.
    for (const char* blocked : {"folderlink/x", "folderlink", "file/x", "dangling/x"}) {
        SCOPED_TRACE(blocked);
        EXPECT_THROW(folder.createFolders(blocked), fs::filesystem_error);
    }
    // Only the victim may remain in `outside`; a folder made through folderlink would raise the
    // count to 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp / "outside"), {}), 1);  // the victim
}

TEST_F(ContainedFolderTest, OccupiedMeansAnythingAtThePathWithoutFollowingLinks) {
    const ContainedFolder folder(temp / "root");
    // A name is free only when what is missing is reached through real folders: "missing/deeper"
    // is free, while "file/below" and "folderlink/victim" count as occupied because a file or a
    // link stands where a parent folder would be. A dangling link occupies its own name.
    const std::pair<const char*, bool> cases[] = {
        {"missing", false},
        {"real/missing", false},
        {"missing/deeper", false},
        {"file", true},
        {"real", true},
        {"dangling", true},
        {"filelink", true},
        {"folderlink/victim", true},
        {"file/below", true},
    };
    for (const auto& [path, occupied] : cases) {
        EXPECT_EQ(folder.isOccupied(path), occupied) << path;
    }
}

TEST_F(ContainedFolderTest, ReplacingAFileNeverWritesThroughWhatWasThere) {
    // The hard link shares the victim's inode, so writing into it in place would change
    // outside/victim as well.
    fs::create_hard_link(temp / "outside/victim", temp / "root/hardlink");
    const ContainedFolder folder(temp / "root");
    // The names cover a link to a file, a dangling link, a hard link, a plain file and a name
    // whose parent folders do not exist yet, which replaceFile must make.
    for (const char* name : {"filelink", "dangling", "hardlink", "file", "new/sub/file"}) {
        SCOPED_TRACE(name);
        auto file = folder.replaceFile(name, false);
        file.write("new", 3);
        file.close();
        // Each name ends as a regular file of its own, not as a link with new content behind it.
        EXPECT_FALSE(fs::is_symlink(temp / "root" / name));
        EXPECT_EQ(readFile(temp / "root" / name), "new");
    }
    // The victim's content and the still missing dangling target show that no write went through a
    // link.
    EXPECT_EQ(readFile(temp / "outside/victim"), "keep");
    EXPECT_FALSE(fs::exists(temp / "outside/nothing"));
    // A real folder, and a path through a folder link, cannot be replaced by a file.
    EXPECT_THROW(folder.replaceFile("real", false), fs::filesystem_error);
    EXPECT_THROW(folder.replaceFile("folderlink/victim", false), fs::filesystem_error);
}

// Lists paths relative to `folder`; recursive_directory_iterator does not follow symlinks by
// default, so the contents of `outside` never appear through folderlink.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.insert(fs::relative(entry.path(), folder).string());
    }
    return names;
}

// An unnamed file is the content of a replaceFile written before the name is made: nothing shows
// until it is named, and naming it treats what stands there as replaceFile does.
TEST_F(ContainedFolderTest, AnUnnamedFileShowsOnlyOnceNamedAndNeverWritesThroughWhatWasThere) {
    fs::create_hard_link(temp / "outside/victim", temp / "root/hardlink");
    const ContainedFolder folder(temp / "root");
    // The umask is fixed at 022 so the named file's mode can be compared with 0744; the guard puts
    // the previous mask back when the test ends.
    struct MaskGuard {
        mode_t saved = ::umask(022);
        ~MaskGuard() { ::umask(saved); }
    } mask;
    for (const char* name : {"filelink", "dangling", "hardlink", "file", "new/sub/file"}) {
        SCOPED_TRACE(name);
        // Taken again on each pass, so names made by earlier passes count as already there.
        const auto before = namesIn(temp / "root");
        // With true and a umask of 022, the named file is expected to end with mode 0744, as
        // checked below.
        auto file = folder.createUnnamedFile(name, true);
        file.write("new", 3);
        // Writing to the unnamed file adds no entry below the root, not even a temporary name.
        EXPECT_EQ(namesIn(temp / "root"), before);
        // nameFile keeps the open handle on the same file, so the write after it extends the
        // content to "newer".
        folder.nameFile(name, file);
        file.write("er", 2);  // still the same file, now with its name
        file.close();
        EXPECT_FALSE(fs::is_symlink(temp / "root" / name));
        EXPECT_EQ(readFile(temp / "root" / name), "newer");
        struct stat status {};
        ASSERT_EQ(::lstat((temp / "root" / name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0744u);
        // A single link shows that the hardlink case ends as a new inode instead of sharing the
        // victim's.
        EXPECT_EQ(status.st_nlink, 1u);
    }
    EXPECT_EQ(readFile(temp / "outside/victim"), "keep");
    EXPECT_FALSE(fs::exists(temp / "outside/nothing"));

    const auto before = namesIn(temp / "root");
    {
        // Dropped at the end of this block without nameFile; the namesIn comparison below shows
        // that it left nothing behind.
        auto unnamed = folder.createUnnamedFile("never", false);
        unnamed.write("gone", 4);
    }
    // Each of these names needs a folder where a folder stands, a path through a link, or a folder
    // where a file stands, so nameFile throws for each.
    for (const char* blocked : {"real", "folderlink/victim", "file/below"}) {
        SCOPED_TRACE(blocked);
        auto file = folder.createUnnamedFile(blocked, false);
        EXPECT_THROW(folder.nameFile(blocked, file), fs::filesystem_error);
    }
    // `before` was taken after the first loop, so equality shows that neither the dropped file nor
    // the failed names left an entry.
    EXPECT_EQ(namesIn(temp / "root"), before);
    EXPECT_EQ(readFile(temp / "outside/victim"), "keep");
}

TEST_F(ContainedFolderTest, LastWriteTimeIsSetOnRegularFilesOnly) {
    const ContainedFolder folder(temp / "root");
    std::tm when{};
    // tm_year counts from 1900 and tm_mon from 0, so this is 31 December 1999 at 23:00.
    when.tm_year = 99, when.tm_mon = 11, when.tm_mday = 31, when.tm_hour = 23;
    ASSERT_TRUE(folder.setLastWriteTime("file", when));
    struct stat status {};
    ASSERT_EQ(::stat((temp / "root/file").c_str(), &status), 0);
    std::tm local{};
    // The time is read back as local time, so the test expects the given tm to be taken as local
    // time too.
    localtime_r(&status.st_mtim.tv_sec, &local);
    EXPECT_EQ(local.tm_year, 99);
    // Day 364, counted from 0, is 31 December in 1999, which is not a leap year.
    EXPECT_EQ(local.tm_yday, 364);
    EXPECT_EQ(local.tm_hour, 23);

    const auto before = fs::last_write_time(temp / "outside/victim");
    // Only regular files get a time: a folder, a link of either kind, a missing name and a path
    // through a folder link all return false.
    for (const char* other : {"real", "filelink", "dangling", "missing", "folderlink/victim"}) {
        EXPECT_FALSE(folder.setLastWriteTime(other, when)) << other;
    }
    // The victim's unchanged time shows that neither filelink nor folderlink/victim was followed.
    EXPECT_EQ(fs::last_write_time(temp / "outside/victim"), before);
}

}  // namespace
}  // namespace quorin::platform
