/*
 * Tests unzipArchive and declaredContentSize end to end. Each test builds an archive with
 * ArchiveBuilder and extracts it into `target`, next to an `outside` folder that must stay empty.
 * It then checks the files left behind, the exception thrown and the reports recorded by the
 * fixture's RecordingMonitor. The reports open with two Notices, built by start(), followed by one
 * Progress per file entry. A failing entry stops the run there: entries before it stay written and
 * entries after it are never made.
 */
#include "support/zip/zip_extractor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/recording_monitor.h"
#include "tests/support/zip/archive_builder.h"
#include "tests/test_util/env_override.h"
#include "tests/test_util/small_file_system.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::common::cloud {
namespace {

namespace fs = std::filesystem;
using test::ArchiveBuilder;
using test::EntryOptions;
using test::readFile;
using test::Report;
using test::writeFile;

// Options for an entry kept uncompressed instead of deflated.
EntryOptions stored() {
    EntryOptions options;
    options.deflate = false;
    return options;
}

// Options carrying a Unix mode, with every other field left at the builder's default; tests that
// need another host set it themselves.
EntryOptions unixMode(std::uint32_t mode) {
    EntryOptions options;
    options.unixMode = mode;
    return options;
}

// Every test extracts `archive` into `target`, both inside a fresh temporary folder, beside a
// folder `outside` that must stay empty whatever the archive says.
class ZipExtraction : public ::testing::Test {
protected:
    // Only `outside` is made here; `target` is left for extraction to create, unless a test makes
    // it first.
    void SetUp() override { fs::create_directory(outside); }

    // The fixture's monitor is passed in, so every report of the run lands in monitor->reports.
    void extract(bool overwrite = true) { unzipArchive(archive, target, overwrite, monitor); }

    // What the caller's monitor hears before any entry: the extraction's Notice and the files
    // monitor's total.
    std::vector<Report> start(int total) const {
        // `total` is the sum of the file entries' sizes, so "docs/readme.txt" holding "hello"
        // gives 5, and folder entries add nothing.
        return {{Notice, 0, 0, "unzip://" + target.string()}, {Notice, 0, total, "file_length"}};
    }
    // The entry reports follow the two Notices in the order given.
    std::vector<Report> start(int total, std::vector<Report> progress) const {
        auto reports = start(total);
        reports.insert(reports.end(), progress.begin(), progress.end());
        return reports;
    }

    // Checks both that `outside` stays empty and that nothing was made directly in the temporary
    // folder, which a name climbing one level out of `target` would do.
    void expectNothingOutside() const {
        EXPECT_TRUE(fs::is_empty(outside));
        std::set<fs::path> present;
        for (const auto& item : fs::directory_iterator(temp.path())) {
            present.insert(item.path().filename());
        }
        EXPECT_EQ(present, (std::set<fs::path>{"archive.zip", "outside", "target"}));
    }

    test::TempDir temp;
    const fs::path archive = temp / "archive.zip";
    const fs::path target = temp / "target";
    const fs::path outside = temp / "outside";
    std::shared_ptr<test::RecordingMonitor> monitor = std::make_shared<test::RecordingMonitor>();
};

TEST_F(ZipExtraction, FolderEntriesMakeFoldersAndOnlyFilesReport) {
    ArchiveBuilder(archive).add("docs/", "").add("docs/readme.txt", "hello").add("empty/", "");
    extract();
    EXPECT_TRUE(fs::is_directory(target / "docs"));
    EXPECT_TRUE(fs::is_directory(target / "empty"));
    EXPECT_EQ(readFile(target / "docs/readme.txt"), "hello");
    // Three entries give a single Progress, because folder entries never report.
    EXPECT_EQ(monitor->reports, start(5, {{Progress, 5, 5, "docs/readme.txt"}}));
}

TEST_F(ZipExtraction, MissingTargetAndEntryFoldersAreCreated) {
    const fs::path deeper = temp / "target/new/deeper";
    ArchiveBuilder(archive).add("a/b/c.txt", "abc");
    // Two missing levels below `target` are created, and the Notice names the target path as it
    // was given.
    unzipArchive(archive, deeper, true, monitor);
    EXPECT_EQ(readFile(deeper / "a/b/c.txt"), "abc");
    EXPECT_EQ(monitor->reports.front(), (Report{Notice, 0, 0, "unzip://" + deeper.string()}));
}

// Each entry ends with Progress and Completed; Completed makes the files monitor count the
// entry as done, which shows in the next entry's overall figure.
TEST_F(ZipExtraction, EveryEntryEndsWithItsFullSizeAndCountsAsDone) {
    ArchiveBuilder(archive).add("zero.txt", "").add("four.txt", "four", stored()).add("x3", "xyz");
    extract();
    EXPECT_EQ(readFile(target / "zero.txt"), "");
    EXPECT_EQ(readFile(target / "four.txt"), "four");
    // Each Progress reports the bytes of all entries so far, so the figures run 0, 0 + 4 and 4 + 3
    // against a total of 7, including the empty entry.
    EXPECT_EQ(monitor->reports, start(7, {{Progress, 0, 7, "zero.txt"},
                                          {Progress, 4, 7, "four.txt"},
                                          {Progress, 7, 7, "x3"}}));
}

TEST_F(ZipExtraction, LargeEntryReportsAfterItsHundredthBlockAndAtItsEnd) {
    const std::string content = test::sampleContent(1'000'000);
    for (const bool deflate : {true, false}) {
        SCOPED_TRACE(deflate ? "deflated" : "stored");
        EntryOptions options;
        options.deflate = deflate;
        ArchiveBuilder(archive).add("big.bin", content, options);
        monitor->reports.clear();
        extract();
        EXPECT_TRUE(readFile(target / "big.bin") == content);
        // 819,200 is 100 × 8,192, so a report follows every hundredth block of 8,192 bytes. The
        // end is still reported at 1,000,000 although it falls on no hundredth block, and this
        // holds for stored and deflated data alike.
        EXPECT_EQ(monitor->reports,
                  start(1'000'000, {{Progress, 819'200, 1'000'000, "big.bin"},
                                    {Progress, 1'000'000, 1'000'000, "big.bin"}}));
    }
}

TEST_F(ZipExtraction, NamesAreUtf8WithBlanksAndLongerThanTheNameBuffer) {
    const std::string component(250, 'n');
    // Each component stays at 250 bytes, so the file system accepts each name on its own; only the
    // whole path is long.
    const std::string longName = component + "/" + component + "/" + component + "/" + component +
                                 "/" + component + "/end.txt";  // 1,262 bytes
    ArchiveBuilder(archive)
        .add("read me.txt", "1")
        .add("Übersicht/日本語 ファイル.txt", "22")
        .add(longName, "333")
        .add("last.txt", "4");
    extract();
    EXPECT_EQ(readFile(target / "read me.txt"), "1");
    EXPECT_EQ(readFile(target / "Übersicht/日本語 ファイル.txt"), "22");
    EXPECT_EQ(readFile(target / longName), "333");
    EXPECT_EQ(readFile(target / "last.txt"), "4");
    // Index 4 is the third Progress after the two Notices: it reports 1 + 2 + 3 = 6 bytes of 7 and
    // carries the long name in full.
    EXPECT_EQ(monitor->reports.at(4), (Report{Progress, 6, 7, longName}));
    EXPECT_EQ(monitor->reports.back(), (Report{Progress, 7, 7, "last.txt"}));
}

// A file that cannot be written whole ends the extraction with the file-system error of that file:
// an installer missing a file, or holding half of one, must never look delivered.
TEST_F(ZipExtraction, AFileThatCannotBeWrittenStopsTheExtractionWithItsError) {
    struct Case {
        const char* what;
        std::string name;
        std::string data;
        std::function<void(std::optional<test::SmallFileSystem>&)> prepare;
        // The test passes if the error's code is any of these values.
        std::vector<int> errors;  // any of these
        bool overwrite = true;    // false leaves a first.txt made beforehand alone
    };
    // Builds a prepare step that mounts a SmallFileSystem of `bytes` at `target`. When `readOnly`
    // is set, it first writes first.txt and then makes the file system read-only.
    const auto small = [this](std::uint64_t bytes, bool readOnly) {
        return [this, bytes, readOnly](std::optional<test::SmallFileSystem>& fs) {
            fs.emplace(target, bytes);
            // When the mount fails, nothing more is prepared; the loop skips the test after the
            // prepare step.
            if (fs->mounted() && readOnly) {
                // The first entry must be there before the file system turns read-only.
                writeFile(target / "first.txt", "1");
                // The read-only case extracts without overwrite, so first.txt, already there, is
                // left alone instead of being written on a read-only file system.
                ASSERT_TRUE(fs->makeReadOnly());
            }
        };
    };
    const Case cases[] = {
        {"a name the file system cannot hold",
         std::string(300, 'x') + ".txt",
         "x",
         {},
         {ENAMETOOLONG}},
        {"a file where a folder goes",
         "blocker/inner.txt",
         "x",
         [this](std::optional<test::SmallFileSystem>&) {
             fs::create_directories(target);
             writeFile(target / "blocker", "not a folder");
         },
         {ENOTDIR}},
        {"a link where a folder goes",
         "folderlink/new.txt",
         "x",
         [this](std::optional<test::SmallFileSystem>&) {
             fs::create_directories(target);
             fs::create_directory_symlink(outside, target / "folderlink");
         },
         {ENOTDIR, ELOOP}},
        {"a full disk",
         "big.bin",
         test::sampleContent(1'000'000),
         small(64 * 1024, false),
         {ENOSPC}},
        {"a read-only folder", "new.txt", "x", small(1024 * 1024, true), {EROFS}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<test::SmallFileSystem> fileSystem;
        fs::remove_all(target);
        if (c.prepare) {
            c.prepare(fileSystem);
        }
        // GTEST_SKIP skips the rest of the whole test, including the cases after this one.
        if (fileSystem && !fileSystem->mounted()) {
            GTEST_SKIP() << fileSystem->skipReason();
        }
        // The failing entry sits between two good ones, so the test can check that the one before
        // is written and the one after never is.
        ArchiveBuilder(archive).add("first.txt", "1").add(c.name, c.data).add("last.txt", "3");
        monitor->reports.clear();
        try {
            extract(c.overwrite);
            ADD_FAILURE() << "nothing thrown";
        } catch (const fs::filesystem_error& error) {
            // The error names the full path of the failing entry below `target`.
            EXPECT_EQ(error.path1(), target / c.name);
            EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), error.code().value()),
                      c.errors.end())
                << error.code().message();
        }
        EXPECT_EQ(readFile(target / "first.txt"), "1");
        EXPECT_FALSE(fs::exists(target / "last.txt"));
        // The entry that failed never reports itself done.
        EXPECT_TRUE(std::none_of(monitor->reports.begin(), monitor->reports.end(),
                                 [&](const Report& r) { return r.text == c.name; }));
        expectNothingOutside();
    }
}

TEST_F(ZipExtraction, OverwriteReplacesExistingFilesWholeOrLeavesThemWithoutReports) {
    struct Case {
        bool overwrite;
        std::string expected;
        std::vector<Report> progress;
    };
    const Case cases[] = {
        {true, "new", {{Progress, 3, 3, "file.txt"}}},
        {false, "old content, longer than the new", {}},
    };
    ArchiveBuilder(archive).add("file.txt", "new");
    for (const auto& [overwrite, expected, progress] : cases) {
        SCOPED_TRACE(overwrite);
        fs::create_directories(target);
        // The old content is longer than the new, so the file can only read "new" if it is
        // replaced whole rather than written over from its start.
        writeFile(target / "file.txt", "old content, longer than the new");
        monitor->reports.clear();
        extract(overwrite);
        EXPECT_EQ(readFile(target / "file.txt"), expected);
        // Without overwrite the existing file gets no Progress, yet the total still counts its 3
        // bytes.
        EXPECT_EQ(monitor->reports, start(3, progress));
    }
}

TEST_F(ZipExtraction, NamesLeavingTheFolderStopExtractionBeforeTheirEntry) {
    const std::string intoOutside = (outside / "evil.txt").string();
    // A parent at the start, one reached after a real folder, a bare parent after a folder, a lone
    // parent, backslash separators, an absolute path into `outside`, a rooted backslash path, and
    // drive letters with and without a separator.
    const std::string names[] = {
        "../outside/evil.txt",
        "a/../../outside/evil.txt",
        "a/..",
        "..",
        "..\\outside\\evil.txt",
        intoOutside,
        "\\outside\\evil.txt",
        "C:/evil.txt",
        "c:evil.txt",
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        fs::remove_all(target);
        ArchiveBuilder(archive).add("first.txt", "1").add(name, "evil").add("last.txt", "3");
        // Each name is refused with BadZipFile before its entry is written, after first.txt and
        // before last.txt.
        EXPECT_THROW(extract(), BadZipFile);
        EXPECT_EQ(readFile(target / "first.txt"), "1");
        EXPECT_FALSE(fs::exists(target / "last.txt"));
        expectNothingOutside();
    }
}

TEST_F(ZipExtraction, NamesThatOnlyLookLikeParentFoldersStayInside) {
    // Only a component that is exactly ".." climbs, so "..c", "a..b" and "..." are ordinary names;
    // "." components are dropped, so "./d/./e" lands at d/e.
    ArchiveBuilder(archive).add("a..b/..c", "1").add("a/.../x", "2").add("./d/./e", "3");
    extract();
    EXPECT_EQ(readFile(target / "a..b/..c"), "1");
    EXPECT_EQ(readFile(target / "a/.../x"), "2");
    EXPECT_EQ(readFile(target / "d/e"), "3");
}

// A file and a folder of one name cannot both be made, whichever comes first: the archive is
// damaged, and nothing of it is written.
TEST_F(ZipExtraction, EntriesNeedingAFileAndAFolderOfOneNameAreADamagedArchive) {
    struct Case {
        std::vector<std::string> names;
        bool clash;
    };
    // Names are compared after dropping "." components and doubled separators, so "./d//x/y" needs
    // d/x as a folder. Repeating "a/b", a folder entry "a/" after files below it, and look-alike
    // names "ab" and "a.b" all extract without error.
    const Case cases[] = {
        {{"first.txt", "a", "a/b"}, true},
        {{"first.txt", "a/b", "a"}, true},
        {{"first.txt", "a", "a/"}, true},
        {{"first.txt", "a/", "a"}, true},
        {{"first.txt", "d/x", "./d//x/y"}, true},
        {{"first.txt", "d/x/", "d/./x"}, true},
        {{"first.txt", "a/b", "a/c", "a/", "a/b"}, false},
        {{"first.txt", "ab", "a/b", "a.b"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.back());
        fs::remove_all(target);
        {
            ArchiveBuilder builder(archive);  // written whole when it goes
            for (const std::string& name : c.names) {
                // A name ending in "/" is a folder entry and gets no content.
                builder.add(name, name.back() == '/' ? "" : "x");
            }
        }
        if (!c.clash) {
            EXPECT_NO_THROW(extract());
            EXPECT_EQ(readFile(target / "first.txt"), "x");
            continue;
        }
        try {
            extract();
            ADD_FAILURE() << "no error";
        } catch (const BadZipFile& error) {
            const std::string text = error.what();
            // The message names the two clashing entries as spelled in the archive, earlier first:
            // "a and a/b" for the first case.
            EXPECT_NE(text.find(c.names[c.names.size() - 2] + " and " + c.names.back()),
                      std::string::npos)
                << text;
        }
        // Even first.txt, which comes before the clash, is missing, so the clash is found before
        // any entry is written.
        EXPECT_TRUE(fs::is_empty(target));
        expectNothingOutside();
    }
}

TEST_F(ZipExtraction, SymlinkEntryBecomesAPlainFileAndNothingGoesThroughIt) {
    const std::string linkText = outside.string();
    ArchiveBuilder(archive).addSymlink("link", linkText).add("after.txt", "after");
    extract();
    EXPECT_FALSE(fs::is_symlink(target / "link"));
    // The plain file holds the link's target text as its content.
    EXPECT_EQ(readFile(target / "link"), linkText);
    EXPECT_EQ(readFile(target / "after.txt"), "after");
    expectNothingOutside();

    // An entry below it needs a folder where the link's plain file goes: the archive is
    // damaged, and nothing of it is written.
    fs::remove_all(target);
    ArchiveBuilder(archive)
        .addSymlink("link", linkText)
        .add("link/through.txt", "escaped")
        .add("after.txt", "after");
    // The link entry is treated as a plain file named "link", so "link/through.txt" clashes with
    // it like a file does.
    EXPECT_THROW(extract(), BadZipFile);
    EXPECT_FALSE(fs::exists(target / "link"));
    EXPECT_FALSE(fs::exists(target / "after.txt"));
    expectNothingOutside();
}

TEST_F(ZipExtraction, LinksAlreadyInTheTargetFolderAreNeverFollowed) {
    struct Case {
        const char* what;
        bool overwrite;
        bool linkStays;
    };
    const Case cases[] = {
        {"overwrite replaces the links by files", true, false},
        {"without overwrite the links count as existing files", false, true},
    };
    for (const auto& [what, overwrite, linkStays] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(target);
        fs::create_directories(target);
        writeFile(outside / "victim.txt", "keep");
        fs::create_directory_symlink(outside, target / "folderlink");
        fs::create_symlink(outside / "victim.txt", target / "filelink");
        fs::create_symlink(outside / "created.txt", target / "dangling");
        // The hard link shares the victim's inode; writing it in place would change the victim.
        fs::create_hard_link(outside / "victim.txt", target / "hardlink");
        ArchiveBuilder(archive)
            .add("filelink", "x")
            .add("dangling", "x")
            .add("hardlink", "x")
            .add("last.txt", "x")
            .add("folderlink/new.txt", "x");
        // "folderlink/new.txt" is the last entry, so the entries before it are already written
        // when it fails.
        if (overwrite) {
            // Nothing can be written through the folder link, and a file left out stops the run.
            EXPECT_THROW(extract(overwrite), fs::filesystem_error);
        } else {
            extract(overwrite);  // the occupied name is left as it is, like any existing file
        }
        // With overwrite, filelink and dangling become regular files; without it, they stay links
        // and nothing is written through them.
        EXPECT_EQ(fs::is_symlink(target / "filelink"), linkStays);
        EXPECT_EQ(fs::is_symlink(target / "dangling"), linkStays);
        EXPECT_TRUE(fs::is_symlink(target / "folderlink"));
        // last.txt comes before the folder-link entry in the archive, so it is written in both
        // cases.
        EXPECT_EQ(readFile(target / "last.txt"), "x");
        // With overwrite, hardlink reads "x" while the victim keeps "keep", so the name was given
        // a new file instead of being written in place.
        EXPECT_EQ(readFile(target / "hardlink"), overwrite ? "x" : "keep");
        EXPECT_EQ(readFile(outside / "victim.txt"), "keep");
        std::set<fs::path> inOutside;
        for (const auto& item : fs::directory_iterator(outside)) {
            inOutside.insert(item.path().filename());
        }
        EXPECT_EQ(inOutside, std::set<fs::path>{"victim.txt"});
        fs::remove(outside / "victim.txt");
    }
}

TEST_F(ZipExtraction, FolderEntryThroughALinkFailsAsAFileSystemError) {
    fs::create_directories(target);
    fs::create_directory_symlink(outside, target / "folderlink");
    ArchiveBuilder(archive).add("folderlink/sub/", "");
    // The name stays inside `target` as spelled, so it is not a BadZipFile; the link in its way
    // makes it a file-system error instead.
    EXPECT_THROW(extract(), fs::filesystem_error);
    expectNothingOutside();
}

TEST_F(ZipExtraction, TargetThatIsAFileIsAnInvalidDirectoryAfterTheNotice) {
    ArchiveBuilder(archive).add("a.txt", "a");
    writeFile(target, "a file");
    try {
        extract();
        FAIL() << "no exception";
    } catch (const InvalidDirectory& error) {
        // The message carries the full target path, and only the first Notice precedes the
        // failure.
        EXPECT_EQ(std::string(error.what()), "Invalid zip directory: " + target.string());
    }
    // The file standing at the target path is left unchanged.
    EXPECT_EQ(readFile(target), "a file");
    EXPECT_EQ(monitor->reports,
              (std::vector<Report>{{Notice, 0, 0, "unzip://" + target.string()}}));
}

TEST_F(ZipExtraction, ArchiveThatCannotBeOpenedIsAnInternalErrorAfterTheReports) {
    struct Case {
        const char* what;
        bool write;
        std::string content;
    };
    // A valid archive of one entry; cutting its last 30 bytes removes its 22-byte end of central
    // directory record, so it can no longer be opened.
    ArchiveBuilder(archive).add("a.txt", test::sampleContent(5000));
    const std::string valid = readFile(archive);
    const Case cases[] = {
        {"missing", false, ""},
        {"not a zip archive", true, "just some text, no archive at all"},
        {"truncated", true, valid.substr(0, valid.size() - 30)},
    };
    for (const auto& [what, write, content] : cases) {
        SCOPED_TRACE(what);
        // fs::remove on a missing file returns false without throwing, so each case starts without
        // an archive.
        fs::remove(archive);
        fs::remove_all(target);
        if (write) {
            writeFile(archive, content);
        }
        monitor->reports.clear();
        EXPECT_THROW(extract(), InternalZipError);
        // `target` is created before the archive is opened, and both Notices arrive with a total
        // of 0.
        EXPECT_TRUE(fs::is_directory(target));
        EXPECT_TRUE(fs::is_empty(target));
        EXPECT_EQ(monitor->reports, start(0));
    }
}

TEST_F(ZipExtraction, DamagedEntryHeaderStopsAfterTheEntriesBeforeIt) {
    ArchiveBuilder(archive).add("first.txt", "one").add("second.txt", "two");
    std::string bytes = readFile(archive);
    // The second central directory header loses its signature.
    const auto first = bytes.find("PK\x01\x02");
    // Searching from just past the first header finds the second entry's header; changing its last
    // signature byte leaves the first entry readable.
    const auto second = bytes.find("PK\x01\x02", first + 4);
    ASSERT_NE(second, std::string::npos);
    bytes[second + 3] = 'X';
    writeFile(archive, bytes);
    EXPECT_THROW(extract(), BadZipFile);
    // first.txt is written before the damaged header is read, so entries are read and extracted
    // one at a time.
    EXPECT_EQ(readFile(target / "first.txt"), "one");
    EXPECT_FALSE(fs::exists(target / "second.txt"));
}

// Sets a field of both headers of the entry `name`: its local header (field at `localOffset`)
// and its central directory header (at `centralOffset`).
void patchEntryHeaders(std::string& bytes, const std::string& name, std::size_t localOffset,
                       std::size_t centralOffset, char value) {
    int patched = 0;
    // The name follows the 30-byte fixed part of a local header and the 46-byte fixed part of a
    // central header, so a header is taken as this entry's when the name matches at that offset.
    // Field offsets count from the signature.
    for (const auto& [signature, nameOffset, offset] :
         {std::tuple{std::string("PK\x03\x04"), 30u, localOffset},
          std::tuple{std::string("PK\x01\x02"), 46u, centralOffset}}) {
        // Every occurrence of the signature is tried, so a copy of it inside entry data matters
        // only if the name also follows it.
        for (auto at = bytes.find(signature); at != std::string::npos;
             at = bytes.find(signature, at + 1)) {
            if (bytes.compare(at + nameOffset, name.size(), name) == 0) {
                bytes[at + offset] = value;
                ++patched;
            }
        }
    }
    // Exactly one local and one central header must match. An ASSERT in a helper returns only from
    // the helper, so the calling test goes on.
    ASSERT_EQ(patched, 2);
}

// Damaged data is an archive error found while extracting: the archive passed its MD5 check, so
// the damage was there when it was made, and an installer made from it would be broken.
TEST_F(ZipExtraction, DamagedEntryDataStopsTheExtractionAtThatEntry) {
    // Three blocks of 8,192 bytes, 24,576 in all; the 24,676 in a message below is this size plus
    // 100.
    const std::string good = test::sampleContent(3 * 8192);
    struct Case {
        const char* what;
        std::function<void(ArchiveBuilder&)> add;
        std::function<void(std::string&)> patch;
        std::string complaint;
        std::string writtenBeforeTheFailure;
    };
    const Case cases[] = {
        {"a deflate block of the reserved type",
         [&](ArchiveBuilder& b) {
             b.addRawDeflated("damaged.bin", test::deflateUnfinished(good) + "\xff\xff\xff\xff",
                              40'000, 0);
         },
         {},
         "its data is damaged (invalid block type)",
         good},
        {"deflated data that ends too soon",
         [&](ArchiveBuilder& b) {
             // Without its final block the deflate stream is unfinished when the entry's data runs
             // out.
             b.addRawDeflated("damaged.bin", test::deflateUnfinished(good), good.size(),
                              test::crcOf(good));
         },
         {},
         "its data ends before its deflate stream does",
         good},
        {"a CRC that does not match the deflated data",
         [&](ArchiveBuilder& b) {
             b.addRawDeflated("damaged.bin", test::deflateWhole(good), good.size(),
                              test::crcOf(good) ^ 1u);
         },
         {},
         "its CRC does not match its data",
         good},
        {"stored data changed after its CRC was taken",
         [&](ArchiveBuilder& b) { b.add("damaged.bin", "stored data", stored()); },
         [](std::string& bytes) { bytes.replace(bytes.find("stored data"), 11, "STORED DATA"); },
         "its CRC does not match its data", "STORED DATA"},
        {"deflated data shorter than its declared size",
         [&](ArchiveBuilder& b) {
             b.addRawDeflated("damaged.bin", test::deflateWhole(good), good.size() + 100,
                              test::crcOf(good));
         },
         {},
         "it holds 24576 bytes, not its declared 24676",
         good},
        {"stored data shorter than its declared size",
         [&](ArchiveBuilder& b) {
             // Five bytes of data with a declared size of 6.
             b.addRawStored("damaged.bin", "short", 6, test::crcOf("short"));
         },
         {},
         "it holds 5 bytes, not its declared 6",
         "short"},
        {"an encrypted entry", [&](ArchiveBuilder& b) { b.add("damaged.bin", "secret"); },
         [](std::string& bytes) { patchEntryHeaders(bytes, "damaged.bin", 6, 8, 1); },
         "it is encrypted", ""},
        {"a compression method other than stored or deflate",
         [&](ArchiveBuilder& b) { b.add("damaged.bin", "bzip2?"); },
         [](std::string& bytes) { patchEntryHeaders(bytes, "damaged.bin", 8, 10, 12); },
         "unsupported compression method 12", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(target);
        {
            ArchiveBuilder builder(archive);
            builder.add("before.txt", "before");
            c.add(builder);
            builder.add("after.txt", "after");
        }
        // Patches work on the finished archive bytes, after the builder has written them all.
        if (c.patch) {
            std::string bytes = readFile(archive);
            c.patch(bytes);
            writeFile(archive, bytes);
        }
        monitor->reports.clear();
        try {
            extract();
            ADD_FAILURE() << "nothing thrown";
        } catch (const BadZipFile& error) {
            EXPECT_EQ(std::string(error.what()),
                      "The zip file is invalid or corrupted: entry damaged.bin: " + c.complaint);
        }
        EXPECT_EQ(readFile(target / "before.txt"), "before");
        EXPECT_FALSE(fs::exists(target / "after.txt"));
        // An empty expectation means the entry is refused from its headers before any file is
        // made.
        if (c.writtenBeforeTheFailure.empty()) {
            EXPECT_FALSE(fs::exists(target / "damaged.bin"));  // refused before its file was made
        } else {
            // The blocks decoded before the damage, never anything else; a block that the
            // failing inflate call was filling is lost.
            const std::string written = readFile(target / "damaged.bin");
            // At least the first 8,192-byte block must be there, or all of the data when it is
            // shorter, as "short" is.
            EXPECT_GE(written.size(),
                      std::min<std::size_t>(c.writtenBeforeTheFailure.size(), 8192));
            EXPECT_TRUE(written == c.writtenBeforeTheFailure.substr(0, written.size()));
        }
        // The damaged entry sends no report, so the last report is that of before.txt.
        EXPECT_EQ(monitor->reports.back().text, "before.txt");
    }
}

// An entry that inflates beyond the size its directory declares (a zip bomb) gets that many
// bytes and no more: the disk holds what the delivery's space check allowed for.
TEST_F(ZipExtraction, AnEntryHoldingMoreThanItsDeclaredSizeIsCutThereAndStops) {
    const std::string zeros(4 * 1024 * 1024, '\0');
    const std::string content = test::sampleContent(20'000);
    struct Case {
        const char* what;
        std::function<void(ArchiveBuilder&)> add;
        std::uint64_t declared;
    };
    const Case cases[] = {
        {"4 MiB of zeros declared as 10,000 bytes",
         [&](ArchiveBuilder& b) {
             b.addRawDeflated("bomb.bin", test::deflateWhole(zeros), 10'000,
                              test::crcOf(zeros.substr(0, 10'000)));
         },
         10'000},
        {"declared as exactly two blocks",
         [&](ArchiveBuilder& b) {
             b.addRawDeflated("bomb.bin", test::deflateWhole(zeros), 16'384,
                              test::crcOf(zeros.substr(0, 16'384)));
         },
         16'384},
        {"declared empty",
         [&](ArchiveBuilder& b) { b.addRawDeflated("bomb.bin", test::deflateWhole(zeros), 0, 0); },
         0},
        {"stored data longer than declared",
         [&](ArchiveBuilder& b) {
             b.addRawStored("bomb.bin", content, 10'000, test::crcOf(content.substr(0, 10'000)));
         },
         10'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(target);
        {
            ArchiveBuilder builder(archive);
            c.add(builder);
            builder.add("after.txt", "after");
        }
        // declaredContentSize sums the declared sizes, not what the data inflates to, plus 5 for
        // after.txt.
        EXPECT_EQ(declaredContentSize(archive), c.declared + 5);
        try {
            extract();
            ADD_FAILURE() << "nothing thrown";
        } catch (const BadZipFile& error) {
            EXPECT_EQ(std::string(error.what()),
                      "The zip file is invalid or corrupted: entry bomb.bin: it holds more than "
                      "its declared " +
                          std::to_string(c.declared) + " bytes");
        }
        // The file is cut at exactly the declared size: 16,384 is two whole blocks of 8,192, and a
        // declared size of 0 leaves an empty file.
        EXPECT_EQ(fs::file_size(target / "bomb.bin"), c.declared);
        EXPECT_FALSE(fs::exists(target / "after.txt"));
    }
}

TEST_F(ZipExtraction, DeclaredContentSizeSumsTheFileEntriesOfTheDirectory) {
    ArchiveBuilder(archive)
        .add("docs/", "")
        .add("docs/a.txt", "12345")
        .add("b.txt", test::sampleContent(70'000))
        .addRawStored("lying.bin", "x", 123'456, 0);
    // The folder entry adds nothing, and lying.bin counts at its declared 123,456 although it
    // holds 1 byte.
    EXPECT_EQ(declaredContentSize(archive), 5u + 70'000u + 123'456u);

    ArchiveBuilder(archive).add("first.txt", "one").add("second.txt", "two");
    std::string bytes = readFile(archive);
    // rfind finds the second entry's central header, the last one in the archive.
    bytes[bytes.rfind("PK\x01\x02") + 3] = 'X';
    writeFile(archive, bytes);
    EXPECT_THROW(declaredContentSize(archive), BadZipFile);

    writeFile(archive, "no archive");
    // Unlike unzipArchive, which throws InternalZipError for an archive that cannot be opened,
    // declaredContentSize throws BadZipFile for text and for a missing file.
    EXPECT_THROW(declaredContentSize(archive), BadZipFile);
    fs::remove(archive);
    EXPECT_THROW(declaredContentSize(archive), BadZipFile);
}

TEST_F(ZipExtraction, EntryTimeIsTheLastWriteTimeInTheLocalTimeZone) {
    struct Case {
        const char* zone;
        // 13:45:30 UTC is 1623764730. JST-9 is 9 hours ahead of UTC, so the same clock time comes
        // 9 × 3,600 seconds earlier; EDT in June is 4 hours behind, so it comes 4 × 3,600 later.
        std::time_t expected;  // 2021-06-15 13:45:30 in that zone
    };
    const Case cases[] = {
        {"UTC0", 1623764730},
        {"JST-9", 1623764730 - 9 * 3600},
        {"EST5EDT,M3.2.0,M11.1.0", 1623764730 + 4 * 3600},  // summer time in June
    };
    EntryOptions when;
    when.year = 2021, when.month = 6, when.day = 15, when.hour = 13, when.minute = 45;
    when.second = 30;
    ArchiveBuilder(archive).add("timed.txt", "t", when);
    for (const auto& [zone, expected] : cases) {
        SCOPED_TRACE(zone);
        test::EnvOverride environment;
        environment.set("TZ", zone);
        // tzset makes the C library reread TZ after it changed, before extraction turns the
        // entry's time into a time_t.
        tzset();
        extract();
        struct stat status {};
        ASSERT_EQ(::stat((target / "timed.txt").c_str(), &status), 0);
        EXPECT_EQ(status.st_mtim.tv_sec, expected);
        // No fraction of a second is set.
        EXPECT_EQ(status.st_mtim.tv_nsec, 0);
        // The access time is not set from the entry.
        EXPECT_NE(status.st_atim.tv_sec, expected);
    }
    // Called once more after the loop, so the C library rereads TZ as it stands for the tests that
    // follow.
    tzset();
}

// Restores the process's umask.
class UmaskGuard {
public:
    // umask returns the previous mask, which is kept here and set again by the destructor.
    explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(saved_); }

private:
    mode_t saved_;
};

TEST_F(ZipExtraction, OnlyTheOwnersExecuteBitIsTakenFromUnixModes) {
    struct Case {
        const char* name;
        EntryOptions options;
        bool executable;
    };
    EntryOptions dosWithModeBits = unixMode(0100755);
    // Host 0 marks the entry as made on another system, so its mode bits, though set, are expected
    // to be ignored.
    dosWithModeBits.host = 0;
    // Only the owner's execute bit decides. "others-only" has execute for group and others but not
    // the owner, so it is not executable. "typeless", which has no file type bits, still is. The
    // setuid, setgid and sticky bits never carry over, since the expected modes are only 0744 or
    // 0644.
    const Case cases[] = {
        {"run.sh", unixMode(0100755), true},       {"plain.txt", unixMode(0100644), false},
        {"setuid", unixMode(0104755), true},       {"setgid", unixMode(0102755), true},
        {"sticky", unixMode(0101777), true},       {"typeless", unixMode(0000700), true},
        {"others-only", unixMode(0100011), false}, {"from-dos", dosWithModeBits, false},
    };
    // With umask 022 in place, an executable file is expected as 0744 and any other file as 0644.
    const UmaskGuard mask(022);
    ArchiveBuilder builder(archive);
    for (const auto& [name, options, executable] : cases) {
        builder.add(name, "#!/bin/sh\n", options);
    }
    builder.addSymlink("link", "run.sh");
    // The builder is a named object here, so it is closed before extracting so that the archive is
    // complete on disk.
    builder.close();
    extract();
    for (const auto& [name, options, executable] : cases) {
        SCOPED_TRACE(name);
        struct stat status {};
        ASSERT_EQ(::lstat((target / name).c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, executable ? 0744u : 0644u);
    }
    struct stat link {};
    ASSERT_EQ(::lstat((target / "link").c_str(), &link), 0);
    // The link entry becomes a regular file with mode 0644, not executable, although its target
    // run.sh is.
    EXPECT_EQ(link.st_mode, S_IFREG | 0644u);
}

}  // namespace
}  // namespace quorin::common::cloud
