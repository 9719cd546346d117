/*
 * Tests of FileSets over a data folder whose subfolders are file sets, and of parseOverrides. Each
 * fixture test starts from an empty data/demo under a temporary folder, writes files there, builds
 * a FileSets on the data folder with a base URL, and checks what list, exists and open return.
 * They cover the order and escaping of entries, links and names that lead out of the data folder,
 * the overrides file beside a set folder, names left out and logged once per change, and listings
 * that share one digest computation.
 */
#include "service/file_sets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/access_log.h"
#include "service/overrides.h"
#include "tests/service/captured_stderr.h"
#include "tests/service/https_client.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::service {
namespace {

namespace fs = std::filesystem;
using test::md5Hex;
using test::sha256Hex;
using test::writeFile;

// Moves the file's modification time, so a rewrite is seen as one even within a clock tick.
void touchLater(const fs::path& file, int seconds) {
    // Sets the modification time to its present value plus `seconds`; with 10, a file last written
    // at time t is then dated t+10.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(seconds));
}

class FileSetsTest : public testing::Test {
  protected:
    FileSetsTest() { fs::create_directories(data() / "demo"); }

    fs::path data() const { return folder_ / "data"; }
    fs::path demo() const { return data() / "demo"; }

    test::TempDir folder_;
};

// Entries come sorted by name; space, '#' and the two UTF-8 bytes of "ü" are percent-escaped in
// the URL, and so is the leading 'h' of "http.txt".
TEST_F(FileSetsTest, ListsRegularFilesByNameWithLengthMd5AndEscapedUrl) {
    writeFile(demo() / "b.bin", "bee");
    writeFile(demo() / "A #1 ü.zip", "archive");
    writeFile(demo() / "http.txt", "");
    fs::create_directory(demo() / "subfolder");
    ::mkfifo((demo() / "pipe").c_str(), 0600);
    FileSets sets(data(), "");

    const auto entries = sets.list("demo");

    ASSERT_TRUE(entries.has_value());
    // Three of the five names: the subfolder and the named pipe are not regular files and are left
    // out.
    ASSERT_EQ(entries->size(), 3U);
    const FileEntry expected[] = {
        {"A #1 ü.zip", "/dl/file/demo/A%20%231%20%C3%BC.zip", 7, md5Hex("archive"),
         sha256Hex("archive")},
        {"b.bin", "/dl/file/demo/b.bin", 3, md5Hex("bee"), sha256Hex("bee")},
        {"http.txt", "/dl/file/demo/%68ttp.txt", 0, md5Hex(""), sha256Hex("")},
    };
    for (std::size_t index = 0; index < 3; ++index) {
        EXPECT_EQ((*entries)[index].name, expected[index].name);
        EXPECT_EQ((*entries)[index].url, expected[index].url);
        EXPECT_EQ((*entries)[index].length, expected[index].length);
        EXPECT_EQ((*entries)[index].md5, expected[index].md5);
        EXPECT_EQ((*entries)[index].sha256, expected[index].sha256);
    }
}

TEST_F(FileSetsTest, FileBaseUrlMakesFullUrls) {
    writeFile(demo() / "a", "a");
    // The base ends in a slash, and the URL keeps a single slash before "dl".
    FileSets sets(data(), "https://files.example.com/zelto/");
    EXPECT_EQ(sets.list("demo")->at(0).url, "https://files.example.com/zelto/dl/file/demo/a");
}

TEST_F(FileSetsTest, UnknownOrUnsafeReferenceIdsHaveNoFileSet) {
    writeFile(data() / "plain-file", "x");
    fs::create_directory(folder_ / "outside");
    fs::create_directory_symlink(folder_ / "outside", data() / "escape");
    FileSets sets(data(), "");
    // Each must fail both list and exists: a missing folder, a plain file, a directory link
    // leading outside, the parent and current folder, an empty id and one with a slash in it.
    for (const std::string refid : {"missing", "plain-file", "escape", "..", ".", "", "demo/."}) {
        EXPECT_FALSE(sets.list(refid).has_value()) << refid;
        EXPECT_FALSE(sets.exists(refid)) << refid;
    }
    EXPECT_TRUE(sets.exists("demo"));
}

TEST_F(FileSetsTest, SymbolicLinksAreFollowedOnlyInsideTheDataFolder) {
    writeFile(folder_ / "secret.txt", "secret");
    writeFile(data() / "shared.bin", "shared");
    // leak.txt points by an absolute path to a file outside the data folder; shared.bin points one
    // level up to a file inside it.
    fs::create_symlink(folder_ / "secret.txt", demo() / "leak.txt");
    fs::create_symlink("../shared.bin", demo() / "shared.bin");
    FileSets sets(data(), "");

    const auto entries = sets.list("demo");
    ASSERT_EQ(entries->size(), 1U);
    EXPECT_EQ(entries->at(0).name, "shared.bin");
    EXPECT_EQ(entries->at(0).md5, md5Hex("shared"));
    EXPECT_FALSE(sets.open("demo", "leak.txt").has_value());
    const auto shared = sets.open("demo", "shared.bin");
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(shared->size, 6U);
}

TEST_F(FileSetsTest, OpenRefusesNamesThatLeaveTheFileSet) {
    writeFile(data() / "other.txt", "other");
    writeFile(demo() / "ok.txt", "ok");
    const FileSets sets(data(), "");
    // Refused in turn: a parent step, the parent and current folder, an empty name, an absolute
    // path and a name with a slash.
    for (const std::string name : {"../other.txt", "..", ".", "", "/etc/passwd", "sub/ok.txt"}) {
        EXPECT_FALSE(sets.open("demo", name).has_value()) << name;
    }
    EXPECT_FALSE(sets.open("..", "other.txt").has_value());
    EXPECT_TRUE(sets.open("demo", "ok.txt").has_value());
}

TEST_F(FileSetsTest, OpenGivesSizeDateAndAStrongTagThatFollowsChanges) {
    writeFile(demo() / "a.bin", "12345");
    const FileSets sets(data(), "");
    const auto before = sets.open("demo", "a.bin");
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->size, 5U);
    EXPECT_TRUE(before->etag.starts_with("\"") && before->etag.ends_with("\""));
    struct stat status {};
    ::stat((demo() / "a.bin").c_str(), &status);
    EXPECT_EQ(before->modified, status.st_mtim.tv_sec);

    // The new content has the same five-byte length, so the size alone does not change.
    writeFile(demo() / "a.bin", "54321");
    touchLater(demo() / "a.bin", 5);
    const auto after = sets.open("demo", "a.bin");
    EXPECT_NE(after->etag, before->etag);
    ::stat((demo() / "a.bin").c_str(), &status);
    EXPECT_EQ(after->modified, status.st_mtim.tv_sec);
}

TEST_F(FileSetsTest, OverridesChangeListedValuesAndAddCompleteEntries) {
    writeFile(demo() / "a.zip", "a");
    writeFile(demo() / "b.zip", "b");
    writeFile(demo() / "c.zip", "c");
    writeFile(demo() / "d.zip", "d");
    // Sits beside the set folder and is named after it; each key is a file name, with an empty
    // object for c.zip and only a URL for d.zip and partial.bin.
    writeFile(data() / "demo.overrides.json", R"({
        "a.zip": {"md5": "00000000000000000000000000000000"},
        "b.zip": {"url": "https://cdn.example.com/b.zip", "length": 99},
        "remote.bin": {"url": "https://mirror.example.com/r", "length": "7",
                       "md5": "0123456789abcdef0123456789abcdef", "sha256": "AB12"},
        "partial.bin": {"url": "https://mirror.example.com/p"},
        "c.zip": {},
        "d.zip": {"url": "https://cdn.example.com/d.zip"}
    })");
    FileSets sets(data(), "");

    const auto entries = sets.list("demo");

    // Four files plus remote.bin: partial.bin, given only a URL, is not added, since it would have
    // sorted between d.zip and remote.bin.
    ASSERT_EQ(entries->size(), 5U);
    EXPECT_EQ(entries->at(0).name, "a.zip");
    EXPECT_EQ(entries->at(0).md5, "00000000000000000000000000000000");
    EXPECT_EQ(entries->at(0).url, "/dl/file/demo/a.zip");
    EXPECT_EQ(entries->at(1).url, "https://cdn.example.com/b.zip");
    EXPECT_EQ(entries->at(1).length, 99U);
    // Fields an override leaves out keep the file's own values, as b.zip's MD5 does.
    EXPECT_EQ(entries->at(1).md5, md5Hex("b"));
    EXPECT_EQ(entries->at(2).md5, md5Hex("c"));
    EXPECT_EQ(entries->at(4).name, "remote.bin");
    EXPECT_EQ(entries->at(4).url, "https://mirror.example.com/r");
    // A length given as the string "7" is read as the number 7.
    EXPECT_EQ(entries->at(4).length, 7U);
    // The file's own SHA-256 is listed only while it still describes the listed content: a
    // changed digest or length drops it, a URL of another copy keeps it.
    EXPECT_EQ(entries->at(0).sha256, "");
    EXPECT_EQ(entries->at(1).sha256, "");
    EXPECT_EQ(entries->at(2).sha256,
              "2e7d2c03a9507ae265ecf5b5356885a53393a2029d241394997265a1a25aefc6");
    EXPECT_EQ(entries->at(3).sha256,
              "18ac3e7343f016890c510e93f935261169d9e3f565436429830faf0934f4f8e4");
    EXPECT_EQ(entries->at(4).sha256, "AB12");
}

TEST_F(FileSetsTest, AnOverridesFileOutsideTheDataFolderIsAnError) {
    writeFile(folder_ / "evil.json", "{}");
    fs::create_symlink(folder_ / "evil.json", data() / "demo.overrides.json");
    FileSets sets(data(), "");
    // The link leads outside the data folder, so listing the set throws OverridesError.
    EXPECT_THROW(sets.list("demo"), OverridesError);
}

TEST(ParseOverrides, RefusesWhatItDoesNotUnderstand) {
    // Each must throw: empty or non-JSON text, a top level or value that is not an object, an
    // unknown field, a negative, non-numeric or fractional length, a URL that is not a string, and
    // names that step out or are empty.
    const std::string documents[] = {
        "",
        "not json",
        "[1, 2]",
        R"("text")",
        R"({"a.zip": "text"})",
        R"({"a.zip": {"size": 1}})",
        R"({"a.zip": {"length": -1}})",
        R"({"a.zip": {"length": "12x"}})",
        R"({"a.zip": {"length": 1.5}})",
        R"({"a.zip": {"url": {"nested": 1}}})",
        R"({"../a.zip": {"md5": "x"}})",
        R"({"": {"md5": "x"}})",
    };
    for (const std::string& document : documents) {
        std::istringstream in(document);
        EXPECT_THROW(parseOverrides(in, "test"), OverridesError) << document;
    }
}

TEST(ParseOverrides, ReadsEscapedNamesAndValues) {
    std::istringstream in(R"({"Gr\u00fc\u00dfe #1.zip": {"url": "https:\/\/x\/a b",)"
                          R"( "length": 18446744073709551615}})");
    const Overrides overrides = parseOverrides(in, "test");
    ASSERT_EQ(overrides.count("Grüße #1.zip"), 1U);
    const Override& change = overrides.at("Grüße #1.zip");
    EXPECT_EQ(change.url, "https://x/a b");
    EXPECT_EQ(change.length, 18446744073709551615ULL);
    EXPECT_FALSE(change.md5.has_value());
}

TEST_F(FileSetsTest, NoOverridesFileMeansNoChanges) {
    writeFile(demo() / "a", "a");
    FileSets sets(data(), "");
    EXPECT_EQ(sets.list("demo")->at(0).md5, md5Hex("a"));
}

TEST_F(FileSetsTest, NamesTheDownloaderCannotReadBackAreLeftOutAndSaidOncePerChange) {
    // Each refused name with the reason expected in the log: five control characters, a backslash,
    // and two byte runs that are not valid UTF-8, one of them an overlong encoding.
    const struct {
        std::string name;
        std::string reason;
    } refused[] = {
        {"tab\there", "holds a control character"},
        {"line\nfeed", "holds a control character"},
        {"bell\a", "holds a control character"},
        {"escape\x1b[31m", "holds a control character"},
        {"delete\x7f", "holds a control character"},
        {"back\\slash", "holds a backslash"},
        {"bad \xff\xfe UTF-8", "is not valid UTF-8 text"},
        {"\xc0\xaf overlong", "is not valid UTF-8 text"},
    };
    for (const auto& row : refused) {
        writeFile(demo() / row.name, "x");
    }
    writeFile(demo() / "fine ü #1.txt", "fine");
    // Adds two entries: one whose name holds a control character, which must be refused as a
    // file's would be, and added.bin.
    writeFile(data() / "demo.overrides.json",
              R"({"added\u0001.bin": {"url": "https://x/a", "length": 1, "md5": "m"},)"
              R"( "added.bin": {"url": "https://x/b", "length": 1, "md5": "m"}})");
    const test::CapturedStderr log;
    FileSets sets(data(), "");

    // Two rounds: the second listing must not log the refused names again.
    for (int round = 0; round < 2; ++round) {
        const auto entries = sets.list("demo");
        ASSERT_TRUE(entries.has_value());
        // The overrides' added.bin and the one acceptable file; every other name is left out.
        ASSERT_EQ(entries->size(), 2U);
        EXPECT_EQ(entries->at(0).name, "added.bin");
        EXPECT_EQ(entries->at(1).name, "fine ü #1.txt");
    }
    for (const auto& row : refused) {
        // The log line is JSON: the backslashes of printable()'s escapes are escaped once more.
        std::string inLog;
        // printable() escapes the full path, and each backslash is then doubled as the JSON log
        // line writes it, so "tab\there" appears as "tab\\x09here".
        for (const char c : printable((demo() / row.name).string())) {
            inLog += c == '\\' ? std::string("\\\\") : std::string(1, c);
        }
        EXPECT_EQ(log.count(inLog + ": the name " + row.reason), 1U)
            << printable(row.name) << "\n"
            << log.text();
    }
    EXPECT_EQ(log.count("demo.overrides.json: added\\\\x01.bin: the name holds a control"), 1U)
        << log.text();
    // Nine: one per refused file and one for the override.
    EXPECT_EQ(log.count("not listed: "), std::size(refused) + 1) << log.text();
    EXPECT_EQ(log.count("holds a control character"), 6U);
    EXPECT_EQ(log.count("holds a backslash"), 1U);
    EXPECT_EQ(log.count("is not valid UTF-8"), 2U);

    // Another file under a refused name is said again.
    fs::remove(demo() / "tab\there");
    writeFile(demo() / "tab\there", "another");
    touchLater(demo() / "tab\there", 10);
    EXPECT_EQ(sets.list("demo")->size(), 2U);
    EXPECT_EQ(log.count("tab\\\\x09here: the name holds a control character"), 2U) << log.text();
    EXPECT_EQ(log.count("not listed: "), std::size(refused) + 2) << log.text();
}

TEST_F(FileSetsTest, ListingsAskingTogetherShareOneRead) {
    const std::string content(4 * 1024 * 1024, 'z');
    writeFile(demo() / "big.bin", content);
    FileSets sets(data(), "");
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (std::string& result : results) {
        // Each thread writes only its own slot of results, so the threads need no lock between
        // them.
        threads.emplace_back([&sets, &result] { result = sets.list("demo")->at(0).md5; });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& result : results) {
        EXPECT_EQ(result, md5Hex(content));
    }
    // Eight listings, one computation: the digest of big.bin was made once and shared by all of
    // them.
    EXPECT_EQ(sets.digests().computations(), 1U);
}

TEST_F(FileSetsTest, AListingAfterAChangeCarriesTheDigestsOfTheNewContent) {
    writeFile(demo() / "a.bin", "first content");
    FileSets sets(data(), "");
    EXPECT_EQ(sets.list("demo")->at(0).md5, md5Hex("first content"));

    writeFile(demo() / "a.bin", "FIRST CONTENT");
    touchLater(demo() / "a.bin", 10);
    const FileEntry entry = sets.list("demo")->at(0);
    EXPECT_EQ(entry.md5, md5Hex("FIRST CONTENT"));
    EXPECT_EQ(entry.sha256, sha256Hex("FIRST CONTENT"));
    EXPECT_EQ(sets.digests().computations(), 2U);
}

}  // namespace
}  // namespace quorin::service
