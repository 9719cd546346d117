// What only Windows reads into a name, and the file without a name that Windows lacks.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/contained_folder.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::platform {
namespace {

namespace fs = std::filesystem;
using test::readFile;

// Each name is refused. replaceFile throws invalid_argument, and createFolders throws
// filesystem_error. The refused names are device names in any case, with an extension or below a
// folder, stream syntax, drive-relative and drive-absolute paths, a trailing dot or blank, and
// "..". No refused name leaves anything behind in the folder. Names that only look like devices,
// such as COM10 or CONFIG, are accepted.
TEST(ContainedFolderOnWindows, NamesOfDevicesStreamsAndDrivesAreRefused) {
    test::TempDir temp;
    const ContainedFolder folder(temp.path());
    for (const char* name : {"NUL", "nul.txt", "a/CON", "COM1.log", "lpt9", "file:stream",
                             "a/b:c", "C:evil", "C:/evil", "trailing.", "trailing ", "../up"}) {
        SCOPED_TRACE(name);
        try {
            folder.replaceFile(name, false);
            ADD_FAILURE() << "accepted";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.code(), std::errc::invalid_argument) << error.code().message();
        }
        EXPECT_THROW(folder.createFolders(name), fs::filesystem_error);
    }
    EXPECT_TRUE(fs::is_empty(temp.path()));
    for (const char* fine : {"CONFIG", "nul-not", "COM10", "a.b.c"}) {
        SCOPED_TRACE(fine);
        // The file is closed at once so that no handle stays open when the folder goes.
        EXPECT_NO_THROW(folder.replaceFile(fine, false).close());
    }
}

// A file from createUnnamedFile that is never named leaves no entry, even after a write. Named
// with nameFile before it is closed, it shows under sub/, which is then the folder's only entry.
TEST(ContainedFolderOnWindows, AnUnnamedFileShowsOnlyOnceNamedAndVanishesOtherwise) {
    test::TempDir temp;
    const ContainedFolder folder(temp.path());
    {
        OutputFile abandoned = folder.createUnnamedFile("never", false);
        abandoned.write("lost", 4);
    }
    EXPECT_TRUE(fs::is_empty(temp.path()));

    OutputFile file = folder.createUnnamedFile("sub/named.bin", false);
    file.write("content", 7);
    folder.nameFile("sub/named.bin", file);
    file.close();
    EXPECT_EQ(readFile(temp / "sub/named.bin"), "content");
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), {}), 1) << "only sub/";
}

// setLastWriteTime takes a broken-down local time, so the result is compared with mktime of the
// same fields in whole seconds. tm_year counts from 1900 and tm_mon from zero. A missing file
// gives false.
TEST(ContainedFolderOnWindows, TheLastWriteTimeIsTheLocalTimeGiven) {
    test::TempDir temp;
    const ContainedFolder folder(temp.path());
    folder.replaceFile("dated", false).close();
    std::tm local{};
    local.tm_year = 2021 - 1900;
    local.tm_mon = 5;
    local.tm_mday = 14;
    local.tm_hour = 9;
    local.tm_min = 30;
    ASSERT_TRUE(folder.setLastWriteTime("dated", local));
    const auto written = fs::last_write_time(temp / "dated");
    const std::time_t expected = std::mktime(&local);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(written).time_since_epoch());
    EXPECT_EQ(seconds.count(), expected);
    EXPECT_FALSE(folder.setLastWriteTime("missing", local));
}

}  // namespace
}  // namespace quorin::platform
