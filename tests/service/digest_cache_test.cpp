/*
 * Tests the digest cache file. The save and format functions write a "quorin-digest-cache 1"
 * header and then one line per path, and the parse and load functions read that back. A text with
 * any line that does not parse is rejected whole: parseDigestCache returns nothing and fills a
 * problem text, while loadDigestCache logs one "ignored" line to stderr and returns an empty
 * table. Saving replaces the file with mode 0600 and leaves no other file beside it, and a missing
 * file loads as empty without any log.
 */
#include "service/digest_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "tests/service/captured_stderr.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::service {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// Builds a distinct entry for each seed. The fourth identity field is negative for even seeds, and
// both digests are runs of lowercase hex digits starting at seed and at seed * 3 modulo 16. For
// example, seed 1 gives an md5 of "123456789abcdef0" twice and a sha256 beginning "3456".
CachedDigests sample(unsigned seed) {
    constexpr char kDigits[] = "0123456789abcdef";
    CachedDigests entry;
    entry.identity = {seed + 1ULL, seed * 1000003ULL, seed * 12345ULL,
                      // Times before 1970 are negative.
                      seed % 2 == 0 ? -1'000'000'000LL * seed : 1'700'000'000'123'456'789LL + seed,
                      1'700'000'000'987'654'321LL + seed};
    for (unsigned index = 0; index < 32; ++index) {
        entry.digests.md5 += kDigits[(seed + index) % 16];
    }
    for (unsigned index = 0; index < 64; ++index) {
        entry.digests.sha256 += kDigits[(seed * 3 + index) % 16];
    }
    return entry;
}

// One line of the current format, for building damaged files around it.
std::string lineOf(const std::string& path, const CachedDigests& entry) {
    // Everything up to and including the header's newline is dropped, and the entry line keeps its
    // own trailing newline.
    const std::string text = formatDigestCache({{path, entry}});
    return text.substr(text.find('\n') + 1);
}

TEST(DigestCacheFile, KeepsEveryPathAndFieldThroughAFile) {
    const test::TempDir folder;
    // The paths carry doubled and trailing blanks, non-ASCII letters, a tab, a line feed, DEL and
    // literal percent signs. The last entry puts the extreme values into every identity field.
    const DigestTable table = {
        {"demo/setup.zip", sample(1)},
        {"demo/Setup #1 Grüße.zip", sample(2)},
        {"demo/100% sure", sample(3)},
        {"demo/two  blanks and one at the end ", sample(4)},
        {"shared.bin", sample(5)},
        {"odd/tab\there, line\nfeed, delete\x7f", sample(6)},
        {"odd/%41 is no A", sample(7)},
        {"deep/er/still",
         {{UINT64_MAX, UINT64_MAX, UINT64_MAX, INT64_MIN, INT64_MAX}, sample(8).digests}},
    };

    saveDigestCache(folder / "data.digests", table);

    const std::string text = readFile(folder / "data.digests");
    EXPECT_TRUE(text.starts_with("quorin-digest-cache 1\n")) << text;
    // Nine newlines means the header plus exactly one per entry, so the line feed inside the sixth
    // path cannot have been written raw.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9) << text;
    EXPECT_EQ(loadDigestCache(folder / "data.digests"), table);
}

TEST(DigestCacheFile, AFileWithAnythingThatDoesNotParseIsIgnoredWhole) {
    const std::string header = "quorin-digest-cache 1\n";
    const std::string good = lineOf("demo/a", sample(1));
    const std::string md5 = sample(1).digests.md5;
    const std::string sha = sample(1).digests.sha256;
    // The leading and trailing blanks are the separators around the five identity fields.
    const std::string identity = " 1 2 3 4 5 ";
    // The rows cover several kinds of damage: a missing or foreign header, or any version but "1",
    // including "01". A last line may lack its newline, and digests may be too short or hold an
    // uppercase digit. The identity may have a third field that is negative, non-numeric, empty or
    // above 2^64-1, although the fourth may be negative. Paths may be missing, empty, climbing
    // out, absolute or with empty, "." or trailing parts. There are also the escapes %4, %zz, %41
    // and %00, a raw tab, and a trailing empty line.
    const struct {
        std::string text;
        std::string problem;
    } cases[] = {
        {"", "not a digest cache"},
        {"quorin-digest-cache 1", "not a digest cache"},
        {"something else 1\n" + good, "not a digest cache"},
        {"quorin-digest-cache 2\n" + good, "version 2 is unknown"},
        {"quorin-digest-cache 01\n" + good, "version 01 is unknown"},
        {header + good + good.substr(0, good.size() - 1), "line 3"},
        {header + md5.substr(1) + " " + sha + identity + "demo/a\n", "line 2"},
        {header + "A" + md5.substr(1) + " " + sha + identity + "demo/a\n", "line 2"},
        {header + md5 + " " + sha.substr(1) + identity + "demo/a\n", "line 2"},
        {header + md5 + " " + sha + " 1 2 -3 4 5 demo/a\n", "line 2"},
        {header + md5 + " " + sha + " 1 2 3x 4 5 demo/a\n", "line 2"},
        {header + md5 + " " + sha + " 1 2  4 5 demo/a\n", "line 2"},
        {header + md5 + " " + sha + " 1 18446744073709551616 3 4 5 demo/a\n", "line 2"},
        {header + md5 + " " + sha + " 1 2 3 4 5\n", "line 2"},
        {header + md5 + " " + sha + identity + "\n", "line 2"},
        {header + md5 + " " + sha + identity + "../etc/passwd\n", "line 2"},
        {header + md5 + " " + sha + identity + "/etc/passwd\n", "line 2"},
        {header + md5 + " " + sha + identity + "demo//a\n", "line 2"},
        {header + md5 + " " + sha + identity + "demo/./a\n", "line 2"},
        {header + md5 + " " + sha + identity + "demo/a/\n", "line 2"},
        {header + md5 + " " + sha + identity + "demo/%4\n", "line 2"},
        {header + md5 + " " + sha + identity + "demo/%zz\n", "line 2"},
        {header + md5 + " " + sha + identity + "demo/%41\n", "line 2"},
        {header + md5 + " " + sha + identity + "demo/%00\n", "line 2"},
        {header + md5 + " " + sha + identity + "demo/tab\tin it\n", "line 2"},
        {header + good + "\n", "line 3"},
    };
    const test::TempDir folder;
    for (const auto& row : cases) {
        std::string problem;
        EXPECT_FALSE(parseDigestCache(row.text, problem).has_value()) << row.text;
        EXPECT_NE(problem.find(row.problem), std::string::npos) << row.text << ": " << problem;

        // Each row is also written to disk, so loading it must log exactly one "ignored" line
        // naming the same problem that the parse reported.
        writeFile(folder / "data.digests", row.text);
        const test::CapturedStderr log;
        EXPECT_TRUE(loadDigestCache(folder / "data.digests").empty()) << row.text;
        EXPECT_EQ(log.count("data.digests ignored: "), 1U) << log.text();
        EXPECT_EQ(log.count(row.problem), 1U) << log.text();
    }
}

TEST(DigestCacheFile, AMissingFileIsAnEmptyTableWithoutComplaint) {
    const test::TempDir folder;
    const test::CapturedStderr log;
    EXPECT_TRUE(loadDigestCache(folder / "none.digests").empty());
    EXPECT_EQ(log.text(), "");
}

TEST(DigestCacheFile, SavingReplacesTheFileWholeAndLeavesNothingBeside) {
    const test::TempDir folder;
    saveDigestCache(folder / "data.digests", {{"a/1", sample(1)}, {"a/2", sample(2)}});
    // This save holds only a/3, so the load shows whether the earlier entries were replaced rather
    // than merged.
    saveDigestCache(folder / "data.digests", {{"a/3", sample(3)}});

    EXPECT_EQ(loadDigestCache(folder / "data.digests"), (DigestTable{{"a/3", sample(3)}}));
    // A single entry in the folder means the two saves left nothing behind but the cache file
    // itself.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& item : fs::directory_iterator(folder.path())) {
        ++files;
    }
    EXPECT_EQ(files, 1U);
    // The names of the file sets are for those who know the password.
    struct stat status {};
    ASSERT_EQ(::stat((folder / "data.digests").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);
}

TEST(DigestCacheFile, SavingWhereItCannotBeWrittenThrows) {
    const test::TempDir folder;
    // A missing parent folder is not created, and a folder standing at the target name is not
    // replaced; both cases throw.
    EXPECT_THROW(saveDigestCache(folder / "missing" / "data.digests", {{"a", sample(1)}}),
                 std::system_error);
    fs::create_directory(folder / "taken.digests");
    EXPECT_THROW(saveDigestCache(folder / "taken.digests", {{"a", sample(1)}}), std::system_error);
    EXPECT_FALSE(fs::exists(folder / "missing"));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& item : fs::directory_iterator(folder.path())) {
        ++files;
    }
    EXPECT_EQ(files, 1U);  // the folder in the way; no temporary file left
}

}  // namespace
}  // namespace quorin::service
