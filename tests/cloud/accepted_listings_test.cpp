/*
 * Checks AcceptedListings, which keeps a file per reference id holding the newest issue time
 * recorded, as decimal text and a newline. record reports failure through its problem string;
 * newestIssued gives nullopt where there is no usable record. The tests cover: times only move
 * forward; every id, however odd, gets its own file inside the folder; damaged records read as
 * none and are overwritten; and ofUser places the folder under XDG_STATE_HOME, or under HOME when
 * that variable is relative.
 */
#include "cloud/accepted_listings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/test_util/env_override.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::common::cloud {
namespace {

using test::readFile;
using test::writeFile;

TEST(AcceptedListings, KeepsTheNewestIssueTimePerReferenceId) {
    const test::TempDir dir;
    const AcceptedListings accepted(dir / "listings");
    std::string problem;
    EXPECT_EQ(accepted.newestIssued("T1"), std::nullopt);
    ASSERT_TRUE(accepted.record("T1", 200, problem)) << problem;
    ASSERT_TRUE(accepted.record("T2", 50, problem)) << problem;
    EXPECT_EQ(readFile(dir / "listings" / "T1"), "200\n");
    // Recording 100 after 200 succeeds yet leaves 200, so a caller cannot lower the stored time by
    // recording again.
    EXPECT_TRUE(accepted.record("T1", 100, problem)) << "an older time is not an error";
    EXPECT_EQ(accepted.newestIssued("T1"), 200) << "and does not replace a newer one";
    ASSERT_TRUE(accepted.record("T1", 300, problem));
    EXPECT_EQ(accepted.newestIssued("T1"), 300);
    EXPECT_EQ(accepted.newestIssued("T2"), 50);
    // The record must not be writable by other users.
    const auto mode = std::filesystem::status(dir / "listings" / "T1").permissions();
    EXPECT_EQ(mode & std::filesystem::perms::others_write, std::filesystem::perms::none);
}

// A reference id is a name in the record folder only after every byte that could leave it or
// hide another id is escaped.
TEST(AcceptedListings, EveryReferenceIdGetsAFileOfItsOwnInsideTheFolder) {
    const test::TempDir dir;
    const AcceptedListings accepted(dir / "a" / "listings");
    // These ids would climb out of the folder, name the folder itself, add a subfolder, look like
    // an already escaped name, or differ from another only in case; each must map to a distinct
    // file.
    const std::string ids[] = {"..", ".", "../T1", "T1/x", "T1%2F", "t1", "T1"};
    std::string problem;
    std::int64_t issued = 1;
    for (const std::string& id : ids) {
        ASSERT_TRUE(accepted.record(id, issued++, problem)) << id << ": " << problem;
    }
    issued = 1;
    for (const std::string& id : ids) {
        EXPECT_EQ(accepted.newestIssued(id), issued++) << id;
    }
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "a" / "listings")) {
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, std::size(ids));
    // The parent folder "a" holds only "listings": no id created anything beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a"), {}), 1);
}

TEST(AcceptedListings, ADamagedRecordCountsAsNoneAndIsReplaced) {
    const test::TempDir dir;
    const AcceptedListings accepted(dir.path());
    // Damaged texts: empty, newline only, no newline, negative, two numbers, trailing letters, too
    // large for 64 bits, a hundred digits, and a NUL byte.
    const std::string damaged[] = {"",
                                   "\n",
                                   "12",
                                   "-5\n",
                                   "1 2\n",
                                   "12x\n",
                                   "99999999999999999999\n",
                                   std::string(100, '7') + "\n",
                                   std::string("\0\n", 2)};
    for (const std::string& text : damaged) {
        SCOPED_TRACE(text);
        writeFile(dir / "T1", text);
        EXPECT_EQ(accepted.newestIssued("T1"), std::nullopt);
        std::string problem;
        ASSERT_TRUE(accepted.record("T1", 7, problem)) << problem;
        EXPECT_EQ(readFile(dir / "T1"), "7\n");
    }
    std::filesystem::remove(dir / "T1");
    // A folder where the record file should be also reads as no record.
    std::filesystem::create_directory(dir / "T1");
    EXPECT_EQ(accepted.newestIssued("T1"), std::nullopt) << "a folder in its place";
}

TEST(AcceptedListings, TheUsersStateFolderHoldsTheRecordsAndAFailedWriteSaysWhy) {
    const test::TempDir dir;
    writeFile(dir / "file", "not a folder");
    std::string problem;
    // The parent path is a regular file, so the folder cannot be created and record returns false
    // with a reason.
    EXPECT_FALSE(AcceptedListings(dir / "file" / "listings").record("T1", 1, problem));
    EXPECT_NE(problem.find("cannot create"), std::string::npos) << problem;

    test::EnvOverride env;
    env.set("XDG_STATE_HOME", dir.path().string());
    EXPECT_EQ(AcceptedListings::ofUser().folder(), dir / "quorin" / "listings");
    // XDG_STATE_HOME "relative/state" is ignored and the folder falls back to
    // HOME/.local/state/quorin/listings.
    env.set("XDG_STATE_HOME", "relative/state").set("HOME", (dir / "home").string());
    EXPECT_EQ(AcceptedListings::ofUser().folder(), dir / "home/.local/state/quorin/listings")
        << "a relative XDG folder is ignored";
}

}  // namespace
}  // namespace quorin::common::cloud
