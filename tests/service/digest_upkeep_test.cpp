/*
 * Checks that keepDigestsCurrent, once called on a FileSets, digests the files already in the data
 * folder and follows later writes, moves, hard links, new set folders and removals with no listing
 * asking. It also checks that kept digests of files no longer there are dropped. Each test starts
 * from a data folder holding demo/a with "alpha" and waits until the digest store knows a key at
 * the identity the file has at that moment. Counts of computations show where a listing found a
 * digest ready instead of reading the file itself.
 */
#include "service/digest_upkeep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "service/file_sets.h"
#include "tests/service/captured_stderr.h"
#include "tests/service/https_client.h"
#include "tests/test_util/eventually.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::service {
namespace {

namespace fs = std::filesystem;
using test::md5Hex;
using test::writeFile;

// Only a guard against a hang: each change is followed within milliseconds.
constexpr std::chrono::seconds kPatience{60};

// Stats the path and builds its FileIdentity with identityOf; a failing stat is recorded as a test
// failure, and the call still returns.
FileIdentity identityOfPath(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return identityOf(status);
}

class DigestUpkeepTest : public testing::Test {
  protected:
    // The data folder is placed under the canonical path of the temporary folder, so data_ holds
    // no symbolic links or relative steps.
    DigestUpkeepTest() : data_(fs::canonical(folder_.path()) / "data") {
        fs::create_directories(data_ / "demo");
        writeFile(data_ / "demo" / "a", "alpha");
    }

    // Waits up to kPatience for a digest of `key` at the identity the file has when this is
    // called; false when none came in time.
    bool digested(FileSets& sets, const std::string& key) {
        return sets.digests().waitUntilKnown(key, identityOfPath(data_ / key), kPatience);
    }

    test::TempDir folder_;
    const fs::path data_;
};

TEST_F(DigestUpkeepTest, FilesThereAtStartAreDigestedBeforeAnyListing) {
    writeFile(data_ / "demo" / "b", "beta");
    FileSets sets(data_, "");
    sets.keepDigestsCurrent();
    EXPECT_TRUE(digested(sets, "demo/a"));
    EXPECT_TRUE(digested(sets, "demo/b"));
    EXPECT_EQ(sets.list("demo")->at(1).md5, md5Hex("beta"));
    // One computation per file: the listing above found both digests ready and read nothing.
    EXPECT_EQ(sets.digests().computations(), 2U);
}

TEST_F(DigestUpkeepTest, AFileWrittenLaterIsDigestedAgainUnasked) {
    FileSets sets(data_, "");
    sets.keepDigestsCurrent();
    ASSERT_TRUE(digested(sets, "demo/a"));

    writeFile(data_ / "demo" / "a", "alpha, written again");

    ASSERT_TRUE(digested(sets, "demo/a"));
    // Taken after the digest of the rewritten file is known, so an unchanged count below means the
    // listing computed nothing.
    const auto before = sets.digests().computations();
    EXPECT_EQ(sets.list("demo")->at(0).md5, md5Hex("alpha, written again"));
    EXPECT_EQ(sets.digests().computations(), before);  // the listing found it ready
}

TEST_F(DigestUpkeepTest, FilesMovedInOrLinkedAreDigestedUnasked) {
    FileSets sets(data_, "");
    sets.keepDigestsCurrent();
    writeFile(folder_ / "outside.bin", "moved in");
    // The file enters demo by a rename from outside the data folder rather than a write inside it,
    // and the hard link gives demo/a's content a second name.
    fs::rename(folder_ / "outside.bin", data_ / "demo" / "moved.bin");
    fs::create_hard_link(data_ / "demo" / "a", data_ / "demo" / "linked");
    EXPECT_TRUE(digested(sets, "demo/moved.bin"));
    EXPECT_TRUE(digested(sets, "demo/linked"));
}

TEST_F(DigestUpkeepTest, ANewSetFolderIsWatchedFromThenOn) {
    FileSets sets(data_, "");
    sets.keepDigestsCurrent();
    // The folder appears after upkeep began; the second write below shows it is still followed
    // after its first file.
    fs::create_directory(data_ / "later");
    writeFile(data_ / "later" / "b", "beta");
    ASSERT_TRUE(digested(sets, "later/b"));

    writeFile(data_ / "later" / "b", "beta, written again");
    EXPECT_TRUE(digested(sets, "later/b"));
}

TEST_F(DigestUpkeepTest, RemovedFilesAreForgotten) {
    FileSets sets(data_, "");
    sets.keepDigestsCurrent();
    ASSERT_TRUE(digested(sets, "demo/a"));
    fs::remove(data_ / "demo" / "a");
    EXPECT_TRUE(test::eventually([&] { return sets.digests().size() == 0; }));
}

TEST_F(DigestUpkeepTest, KeptDigestsOfFilesNoLongerServedAreDroppedAtStart) {
    // The same entry is saved for two keys: gone/x names no file in the data folder, while demo/a
    // names one.
    const CachedDigests stale{{1, 2, 3, 4, 5}, {std::string(32, '0'), std::string(64, '0')}};
    FileSetsSettings settings;
    settings.digests.cacheFile = folder_ / "data.digests";
    saveDigestCache(*settings.digests.cacheFile, {{"gone/x", stale}, {"demo/a", stale}});
    FileSets sets(data_, "", settings);
    // The cache file is read when FileSets is built, so the entry is there before upkeep starts.
    ASSERT_TRUE(sets.digests().find("gone/x", stale.identity).has_value());

    sets.keepDigestsCurrent();

    EXPECT_FALSE(sets.digests().find("gone/x", stale.identity).has_value());
    EXPECT_TRUE(digested(sets, "demo/a"));
    EXPECT_EQ(sets.list("demo")->at(0).md5, md5Hex("alpha"));
}

TEST_F(DigestUpkeepTest, ARefusedNameFoundAtStartIsNotSaidAgainByAListing) {
    writeFile(data_ / "demo" / "bad\\name", "x");
    const test::CapturedStderr log;
    FileSets sets(data_, "");
    sets.keepDigestsCurrent();
    // printable() writes the backslash as \x5c, and the JSON log line doubles that escape's own
    // backslash.
    EXPECT_EQ(log.count("bad\\\\x5cname: the name holds a backslash"), 1U) << log.text();
    EXPECT_EQ(sets.list("demo")->size(), 1U);
    // The listing above left the file out without logging it a second time.
    EXPECT_EQ(log.count("bad\\\\x5cname: the name holds a backslash"), 1U) << log.text();
}

}  // namespace
}  // namespace quorin::service
