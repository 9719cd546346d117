// The file and folder operations that behave alike on every system.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/exclusive_file.h"
#include "platform/file_lock.h"
#include "platform/owned_folder.h"
#include "platform/plain_files.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::platform {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// The count covers only entries directly in the folder, not those below it.
std::size_t entryCount(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

// replaceFileIn returns an empty error_code on success. For both access kinds the file holds the
// pieces joined, and the folder has just that one entry, so no temporary file stayed. A missing
// folder gives no_such_file_or_directory.
TEST(PlainFiles, AReplacedFileIsWholeAndNoTemporaryFileStays) {
    test::TempDir temp;
    writeFile(temp / "settings", "old");
    const std::string_view pieces[] = {"first ", "second"};
    for (const FileAccess access : {FileAccess::kOwnerOnly, FileAccess::kEveryoneReads}) {
        EXPECT_FALSE(replaceFileIn(temp.path(), "settings", pieces, access));
        EXPECT_EQ(readFile(temp / "settings"), "first second");
        EXPECT_EQ(entryCount(temp.path()), 1u);
    }
    const std::error_code missing =
        replaceFileIn(temp / "none", "settings", pieces, FileAccess::kOwnerOnly);
    EXPECT_EQ(missing, std::errc::no_such_file_or_directory) << missing.message();
}

// "settings" starts as a hard link to "kept". Replacing it puts a new file at that name and leaves
// "kept" with its old content.
TEST(PlainFiles, AReplacedFileNeverWritesThroughAnotherNameOfTheOldOne) {
    test::TempDir temp;
    writeFile(temp / "kept", "elsewhere");
    fs::create_hard_link(temp / "kept", temp / "settings");
    const std::string_view pieces[] = {"new"};
    ASSERT_FALSE(replaceFileIn(temp.path(), "settings", pieces, FileAccess::kOwnerOnly));
    EXPECT_EQ(readFile(temp / "settings"), "new");
    EXPECT_EQ(readFile(temp / "kept"), "elsewhere");
}

// The content changes only on success. A file of exactly maxBytes is read, but one byte over gives
// file_too_large. A folder gives invalid_argument.
TEST(PlainFiles, ReadingAnswersTheContentOrWhyNot) {
    test::TempDir temp;
    writeFile(temp / "small", "12345");
    fs::create_directory(temp / "folder");
    struct Case {
        const char* name;
        std::size_t maxBytes;
        std::errc expected;  // std::errc{} for success
    } const cases[] = {
        {"small", 5, std::errc{}},
        {"small", 4, std::errc::file_too_large},
        {"folder", 100, std::errc::invalid_argument},
        {"missing", 100, std::errc::no_such_file_or_directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at most " + std::to_string(c.maxBytes));
        // "untouched" makes any write into content on failure visible.
        std::string content = "untouched";
        const std::error_code error =
            readPlainFile(temp / c.name, content, LinkAtName::kRefuse, c.maxBytes);
        if (c.expected == std::errc{}) {
            EXPECT_FALSE(error) << error.message();
            EXPECT_EQ(content, "12345");
        } else {
            EXPECT_EQ(error, c.expected) << error.message();
            EXPECT_EQ(content, "untouched");
        }
    }
}

// createNewFolder fails with file_exists when anything stands at the path, whether folder or file.
// removeEmptyFolder reports an error for a folder that is not empty and leaves its content. It
// reports none when it removes the folder, or when nothing is there.
TEST(PlainFiles, ANewFolderIsNeverOneThatStandsThereAndOnlyAnEmptyOneIsRemoved) {
    test::TempDir temp;
    EXPECT_FALSE(createNewFolder(temp / "made", FileAccess::kOwnerOnly));
    EXPECT_EQ(createNewFolder(temp / "made", FileAccess::kOwnerOnly), std::errc::file_exists);
    writeFile(temp / "file", "x");
    EXPECT_EQ(createNewFolder(temp / "file", FileAccess::kEveryoneReads), std::errc::file_exists);

    writeFile(temp / "made/inside", "x");
    EXPECT_TRUE(removeEmptyFolder(temp / "made"));
    EXPECT_EQ(readFile(temp / "made/inside"), "x");
    fs::remove(temp / "made/inside");
    EXPECT_FALSE(removeEmptyFolder(temp / "made"));
    EXPECT_FALSE(fs::exists(temp / "made"));
    EXPECT_FALSE(removeEmptyFolder(temp / "made")) << "nothing there is no error";
}

// createAfresh puts a new file at a name that was a hard link, and the other name keeps the old
// bytes. write reports the count written through its last argument and returns the error.
TEST(ExclusiveFile, AFreshFileReplacesWhatStoodThereWithoutTouchingItsOtherNames) {
    test::TempDir temp;
    writeFile(temp / "earlier-installer", "delivered");
    fs::create_hard_link(temp / "earlier-installer", temp / "part");
    std::error_code error;
    ExclusiveFile file = ExclusiveFile::createAfresh(temp / "part", error);
    ASSERT_TRUE(file.valid()) << error.message();
    std::size_t written = 0;
    EXPECT_FALSE(file.write("new bytes", 9, written));
    EXPECT_EQ(written, 9u);
    EXPECT_FALSE(file.close());
    EXPECT_EQ(readFile(temp / "part"), "new bytes");
    EXPECT_EQ(readFile(temp / "earlier-installer"), "delivered");
}

// openToAppend appends only to a file with a single name. A second hard link makes it refuse, with
// a reason naming the other names, and the content stays as it was. A missing file sets error and
// leaves refusal empty.
TEST(ExclusiveFile, AppendingTakesOnlyAPlainFileOfItsOwn) {
    test::TempDir temp;
    writeFile(temp / "part", "first");
    std::error_code error;
    std::string refusal;
    {
        ExclusiveFile file = ExclusiveFile::openToAppend(temp / "part", error, refusal);
        ASSERT_TRUE(file.valid()) << error.message() << refusal;
        std::size_t written = 0;
        EXPECT_FALSE(file.write(" second", 7, written));
    }
    EXPECT_EQ(readFile(temp / "part"), "first second");

    fs::create_hard_link(temp / "part", temp / "other-name");
    EXPECT_FALSE(ExclusiveFile::openToAppend(temp / "part", error, refusal).valid());
    EXPECT_NE(refusal.find("other names"), std::string::npos) << refusal;
    EXPECT_EQ(readFile(temp / "other-name"), "first second");

    // The refusal is cleared because the previous call filled it.
    refusal.clear();
    EXPECT_FALSE(ExclusiveFile::openToAppend(temp / "missing", error, refusal).valid());
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(refusal.empty());
}

// A second tryTake fails while the first lock is held, even within one process. The lock file goes
// both when the lock leaves its scope and when release() is called, and the lock can then be taken
// again.
TEST(FileLock, OneHolderAtATimeAndNoLockFileStaysBehind) {
    test::TempDir temp;
    const OwnedFolder folder = OwnedFolder::makeIn(temp.path(), "owned");
    {
        std::optional<FileLock> first = FileLock::tryTake(folder, ".lock");
        ASSERT_TRUE(first);
        EXPECT_FALSE(FileLock::tryTake(folder, ".lock")) << "a second taker in one process";
    }
    EXPECT_TRUE(folder.entryNames().empty());
    std::optional<FileLock> again = FileLock::tryTake(folder, ".lock");
    ASSERT_TRUE(again) << "free again once let go";
    again->release();
    EXPECT_TRUE(folder.entryNames().empty()) << "released early, its file goes too";
    EXPECT_TRUE(FileLock::tryTake(folder, ".lock"));
}

// holdsPlainFile is true only for a plain file. removeEmptyFolder throws for a folder with
// content. remove takes whole subtrees as well as files, and is silent for a missing name.
TEST(OwnedFolder, RemovesEverythingBelowItAndAnEmptyChildOnlyWhenEmpty) {
    test::TempDir temp;
    const OwnedFolder folder = OwnedFolder::makeIn(temp.path(), "owned");
    fs::create_directories(temp / "owned/a/b");
    writeFile(temp / "owned/a/b/file", "x");
    writeFile(temp / "owned/plain", "x");
    EXPECT_TRUE(folder.holdsPlainFile("plain"));
    EXPECT_FALSE(folder.holdsPlainFile("a"));

    EXPECT_THROW(folder.removeEmptyFolder("a"), fs::filesystem_error);
    folder.remove("a");
    folder.remove("plain");
    folder.remove("missing");
    EXPECT_TRUE(folder.entryNames().empty());

    fs::create_directory(temp / "owned/empty");
    folder.removeEmptyFolder("empty");
    EXPECT_FALSE(fs::exists(temp / "owned/empty"));
}

}  // namespace
}  // namespace quorin::platform
