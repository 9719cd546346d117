/*
 * Checks two things. First, that flockHolder reads lock-table text in the /proc/locks layout and
 * returns the process id holding a FLOCK lock on one device and inode. Second, that DataFolderLock
 * refuses a second lock on the same folder with an error naming both the folder and the holding
 * process.
 */
#include "service/data_folder_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/test_util/temp_dir.h"

namespace quorin::service {
namespace {

TEST(FlockHolder, FindsTheProcessHoldingThatFileOnly) {
    const dev_t device = ::makedev(0x103, 0x2a);
    const ino_t inode = 917505;
    const struct {
        const char* name;
        std::string locks;
        // Empty when no process can be named. A waiter's line marked "->" is passed over, and a
        // pid of 0 or -1 or a line cut short gives no holder.
        std::optional<pid_t> holder;
    } cases[] = {
        {"held", "7: FLOCK  ADVISORY  WRITE 4242 103:2a:917505 0 EOF\n", 4242},
        {"among others",
         "1: POSIX  ADVISORY  WRITE 11 103:2a:917505 0 EOF\n"
         "2: FLOCK  ADVISORY  WRITE 12 103:2a:917506 0 EOF\n"
         "3: FLOCK  ADVISORY  WRITE 13 103:2b:917505 0 EOF\n"
         "4: FLOCK  ADVISORY  WRITE 14 03:2a:917505 0 EOF\n"
         "5: FLOCK  ADVISORY  WRITE 15 103:2a:917505 0 EOF\n",
         15},
        {"a waiter's line before the holder's",
         "5: -> FLOCK  ADVISORY  WRITE 99 103:2a:917505 0 EOF\n"
         "5: FLOCK  ADVISORY  WRITE 15 103:2a:917505 0 EOF",
         15},
        {"no line for it", "1: FLOCK  ADVISORY  WRITE 12 103:2a:917506 0 EOF\n", std::nullopt},
        {"a holder in another PID namespace", "1: FLOCK  ADVISORY  WRITE 0 103:2a:917505 0 EOF\n",
         std::nullopt},
        {"an OFD lock", "1: OFDLCK ADVISORY  WRITE -1 103:2a:917505 0 EOF\n", std::nullopt},
        {"cut short", "1: FLOCK  ADVISORY  WRITE 12", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(flockHolder(row.locks, device, inode), row.holder) << row.name;
    }
    // Small device numbers are written with two digits at least.
    EXPECT_EQ(flockHolder("1: FLOCK  ADVISORY  WRITE 8 08:01:5 0 EOF\n", ::makedev(8, 1), 5), 8);
}

// flock conflicts between two opens of the folder within one process as between processes.
TEST(DataFolderLock, ASecondLockOnTheFolderIsRefusedNamingTheHolder) {
    const test::TempDir folder;
    // Kept in an optional so reset() can release the lock at a chosen point, after the refused
    // second attempt.
    std::optional<DataFolderLock> first(std::in_place, folder.path());
    try {
        const DataFolderLock second(folder.path());
        ADD_FAILURE() << "locked twice";
    } catch (const DataFolderBusy& busy) {
        const std::string message = busy.what();
        EXPECT_NE(message.find(folder.path().string()), std::string::npos) << message;
        EXPECT_NE(message.find("process id " + std::to_string(::getpid())), std::string::npos)
            << message;
    }
    first.reset();
    // The temporary lock is released at the end of its statement. A folder that does not exist
    // throws std::system_error, not DataFolderBusy.
    EXPECT_NO_THROW(DataFolderLock{folder.path()});
    EXPECT_THROW(DataFolderLock{folder.path() / "none"}, std::system_error);
}

}  // namespace
}  // namespace quorin::service
