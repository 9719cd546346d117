/*
 * Tests that OwnedFolder opens only a real folder that belongs to the user and that no one else
 * can write in, makes its folders with mode 0700 and removes entries without following links, and
 * that FileLock admits one holder at a time. The fixture gives each test a private folder and a
 * separate "documents" folder holding a letter; reading the letter back afterwards shows that
 * nothing outside the private folder was touched. Refusals are thrown as UnsafeFolder, whose
 * message names the folder and the reason.
 */
#include "platform/owned_folder.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::platform {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// A uid no one on the test machine has.
constexpr uid_t kOtherUser = 12345;

// Only the direct entries are listed; this is used to show that nothing was added to or removed
// from the other folder.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type, so the result compares directly with 0700 or 0600.
    return status.st_mode & 07777;
}

class OwnedFolderTest : public testing::Test {
protected:
    OwnedFolderTest() {
        fs::create_directory(theirs_);
        writeFile(theirs_ / "letter.txt", "their letter");
        fs::create_directory(folder_);
        // Replacing the permissions gives 0700 whatever the umask left.
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
    }

    TempDir root_;
    // Members are initialized in declaration order, so root_ exists before folder_ and theirs_ are
    // derived from it.
    fs::path folder_ = root_ / "folder";
    fs::path theirs_ = root_ / "documents";
};

TEST_F(OwnedFolderTest, OnlyARealFolderOfTheUsersOwnClosedToOthersIsOpened) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string reason;
        // These cases hand the folder to another uid or gid, which only root may do.
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"a link to a folder",
         [&] {
             fs::remove(folder_);
             fs::create_directory_symlink(theirs_, folder_);
         },
         "it is a symbolic link"},
        {"a file",
         [&] {
             fs::remove(folder_);
             writeFile(folder_, "a file");
         },
         "it is not a folder"},
        {"nothing", [&] { fs::remove(folder_); }, "it does not exist"},
        {"writable by a group of others",
         [&] {
             // A uid of -1 leaves the owner as it is and changes only the group, to one the user
             // is not in.
             ASSERT_EQ(::chown(folder_.c_str(), static_cast<uid_t>(-1), kOtherUser), 0);
             fs::permissions(folder_, static_cast<fs::perms>(0770), fs::perm_options::replace);
         },
         "other users can write in it (mode 0770)", true},
        {"writable by everyone",
         [&] { fs::permissions(folder_, fs::perms::all, fs::perm_options::replace); },
         "other users can write in it (mode 0777)"},
        {"another user's", [&] { ASSERT_EQ(::chown(folder_.c_str(), kOtherUser, kOtherUser), 0); },
         "it belongs to another user (uid 12345)", true},
    };
    // The untouched folder opens, and path() gives back the path it was opened with.
    EXPECT_EQ(OwnedFolder::open(folder_).path(), folder_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            continue;  // only root can give a folder away
        }
        c.spoil();
        try {
            OwnedFolder::open(folder_);
            ADD_FAILURE() << "opened";
        } catch (const UnsafeFolder& error) {
            // The expected message has the form "Refusing the folder <path>: <reason>".
            EXPECT_EQ(error.what(), "Refusing the folder " + folder_.string() + ": " + c.reason);
        }
        EXPECT_EQ(readFile(theirs_ / "letter.txt"), "their letter");
        // remove_all removes a link itself rather than its target, so each case starts again from
        // a fresh private folder.
        fs::remove_all(folder_);
        fs::create_directory(folder_);
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
    }
}

// Under a umask of 002 with a group of one's own, as desktop systems set users up, the folders
// that earlier versions made are group-writable, and still no one else's.
TEST_F(OwnedFolderTest, AGroupOfTheUsersOwnMayWrite) {
    const passwd* user = ::getpwuid(::geteuid());
    const group* own = user != nullptr ? ::getgrgid(user->pw_gid) : nullptr;
    // A group of its own here means a group named after the user that lists no other members; any
    // other setup skips the test.
    if (own == nullptr || std::string(own->gr_name) != user->pw_name || own->gr_mem[0] != nullptr) {
        GTEST_SKIP() << "this user has no group of its own";
    }
    ASSERT_EQ(::chown(folder_.c_str(), static_cast<uid_t>(-1), user->pw_gid), 0);
    fs::permissions(folder_, static_cast<fs::perms>(0775), fs::perm_options::replace);
    EXPECT_EQ(OwnedFolder::open(folder_).path(), folder_);
    fs::permissions(folder_, static_cast<fs::perms>(0777), fs::perm_options::replace);
    // The same folder is refused once everyone may write in it.
    EXPECT_THROW(OwnedFolder::open(folder_), UnsafeFolder);
}

TEST_F(OwnedFolderTest, OpenIfPresentTellsAMissingFolderFromARefusedOne) {
    // A missing folder, even one whose parent is missing too, gives an empty result rather than an
    // exception.
    EXPECT_FALSE(OwnedFolder::openIfPresent(root_ / "none"));
    EXPECT_FALSE(OwnedFolder::openIfPresent(root_ / "none" / "deeper"));
    EXPECT_TRUE(OwnedFolder::openIfPresent(folder_));
    // The dangling link points to nothing, yet it is a link and not an absence, so it is refused.
    fs::create_directory_symlink(root_ / "none", root_ / "dangling");
    EXPECT_THROW(OwnedFolder::openIfPresent(root_ / "dangling"), UnsafeFolder);
}

TEST_F(OwnedFolderTest, FoldersItMakesAreTheOwnersAloneAndLinksAreNotTakenForThem) {
    // With a umask of 0 nothing masks the bits, so the 0700 checked below must come from the mode
    // the folders are made with; the old umask is restored straight after.
    const mode_t umask = ::umask(0);  // the folders must be private whatever the umask
    const OwnedFolder made = OwnedFolder::makeIn(root_.path(), "made");
    const OwnedFolder child = made.makeChild("child");
    ::umask(umask);
    EXPECT_EQ(child.path(), root_ / "made" / "child");
    EXPECT_EQ(modeOf(root_ / "made"), 0700u);
    EXPECT_EQ(modeOf(root_ / "made" / "child"), 0700u);
    // Making a folder that already exists keeps it rather than failing.
    EXPECT_EQ(OwnedFolder::makeIn(root_.path(), "made").path(), root_ / "made") << "kept";

    fs::create_directory_symlink(theirs_, root_ / "made" / "linked");
    EXPECT_THROW(made.makeChild("linked"), UnsafeFolder);
    // The refused child leaves the link's target folder as it was, with nothing created in it.
    EXPECT_EQ(namesIn(theirs_), std::set<std::string>{"letter.txt"});
}

TEST_F(OwnedFolderTest, RemovalGoesThroughTheFolderAndRemovesLinksNotWhatTheyPointTo) {
    fs::create_directories(folder_ / "tree" / "deeper" / "deepest");
    writeFile(folder_ / "tree" / "deeper" / "deepest" / "file", "x");
    writeFile(folder_ / "plain", "y");
    fs::create_directory_symlink(theirs_, folder_ / "tree" / "to-documents");
    fs::create_symlink(theirs_ / "letter.txt", folder_ / "to-letter");
    fs::create_symlink(root_ / "nowhere", folder_ / "dangling");
    // The entries are a link to a folder, a link to a file, a dangling link and a second hard link
    // to the letter.
    fs::create_hard_link(theirs_ / "letter.txt", folder_ / "second-name");
    const OwnedFolder owned = OwnedFolder::open(folder_);
    EXPECT_TRUE(owned.holdsPlainFile("plain"));
    EXPECT_FALSE(owned.holdsPlainFile("to-letter"));
    // Only a regular file counts as a plain file: neither a link to one nor a folder does.
    EXPECT_FALSE(owned.holdsPlainFile("tree"));

    const std::vector<std::string> names = owned.entryNames();
    // Only the top-level names are listed, without "." or "..".
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"tree", "plain", "to-letter", "dangling", "second-name"}));
    for (const std::string& name : names) {
        owned.remove(name);
    }
    // Removing a name that is not there does not throw.
    owned.remove("never-there");

    EXPECT_TRUE(owned.entryNames().empty());
    EXPECT_EQ(namesIn(theirs_), std::set<std::string>{"letter.txt"});
    // Removing the hard link leaves the letter's other name and its content.
    EXPECT_EQ(readFile(theirs_ / "letter.txt"), "their letter");
}

TEST_F(OwnedFolderTest, AFolderOfAnotherUserInsideIsNotEntered) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a folder to another user";
    }
    fs::create_directories(folder_ / "theirs");
    writeFile(folder_ / "theirs" / "file", "theirs");
    ASSERT_EQ(::chown((folder_ / "theirs").c_str(), kOtherUser, kOtherUser), 0);
    const OwnedFolder owned = OwnedFolder::open(folder_);
    try {
        owned.remove("theirs");
        ADD_FAILURE() << "removed";
    } catch (const fs::filesystem_error& error) {
        // The failure names the other user's folder and carries EPERM, and what is inside that
        // folder survives.
        EXPECT_EQ(error.code(), std::errc::operation_not_permitted);
        EXPECT_EQ(error.path1(), folder_ / "theirs");
    }
    EXPECT_EQ(readFile(folder_ / "theirs" / "file"), "theirs");
}

// ---- FileLock -----------------------------------------------------------------------------------

// A child process that takes the lock and holds it until it is killed; the pipe tells when it
// holds it (or that it could not).
class LockHolder {
public:
    explicit LockHolder(const fs::path& folder) {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        pid_ = ::fork();
        // The forked child reports through the pipe and then waits in pause() until it is killed;
        // _exit skips the destructors and exit handlers copied from the test process.
        if (pid_ == 0) {
            ::close(ends[0]);
            const OwnedFolder owned = OwnedFolder::open(folder);
            std::optional<FileLock> lock = FileLock::tryTake(owned, ".lock");
            const char answer = lock ? 'y' : 'n';
            if (::write(ends[1], &answer, 1) != 1) {
                ::_exit(2);
            }
            ::pause();
            ::_exit(0);
        }
        ::close(ends[1]);
        char answer = 0;
        // The parent has closed its write end, so if the child dies before writing, read returns 0
        // and holds_ stays false.
        holds_ = ::read(ends[0], &answer, 1) == 1 && answer == 'y';
        ::close(ends[0]);
    }
    ~LockHolder() { kill(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool holds() const { return holds_; }
    // Reaping with waitpid leaves no zombie, and resetting pid_ to -1 makes later calls, such as
    // the destructor's, do nothing.
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    bool holds_ = false;
};

TEST_F(OwnedFolderTest, ALockIsHeldByOneAtATimeAndDiesWithItsProcess) {
    const OwnedFolder owned = OwnedFolder::open(folder_);
    {
        std::optional<FileLock> first = FileLock::tryTake(owned, ".lock");
        ASSERT_TRUE(first);
        EXPECT_EQ(modeOf(folder_ / ".lock"), 0600u);
        // A second take fails within the same process too, not only from another one.
        EXPECT_FALSE(FileLock::tryTake(owned, ".lock")) << "a second open in one process";
        LockHolder other(folder_);
        EXPECT_FALSE(other.holds());
    }
    // other is destroyed before first, so the child is gone when first releases the lock and
    // removes its file.
    EXPECT_FALSE(fs::exists(folder_ / ".lock")) << "the file goes with its lock";

    LockHolder killed(folder_);
    ASSERT_TRUE(killed.holds());
    EXPECT_FALSE(FileLock::tryTake(owned, ".lock"));
    killed.kill();
    EXPECT_TRUE(fs::exists(folder_ / ".lock")) << "a killed holder leaves its file";
    // The lock was released when the process was killed, though its file stayed behind.
    EXPECT_TRUE(FileLock::tryTake(owned, ".lock")) << "but not its lock";
}

TEST_F(OwnedFolderTest, ALinkAtTheLockFilesNameIsNeverOpened) {
    fs::create_symlink(theirs_ / "letter.txt", folder_ / ".lock");
    const OwnedFolder owned = OwnedFolder::open(folder_);
    // A link at the lock file's name makes tryTake throw, and the letter it points to is left
    // unchanged.
    EXPECT_THROW(FileLock::tryTake(owned, ".lock"), std::system_error);
    EXPECT_EQ(readFile(theirs_ / "letter.txt"), "their letter");
}

}  // namespace
}  // namespace quorin::platform
