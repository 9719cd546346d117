/*
 * Checks on Windows that pathFromUtf8 and utf8Of convert between UTF-8 text and the UTF-16 native
 * path for each shared non-ASCII name, that a file created through the wide API is found by its
 * UTF-8 text, and that text that is no UTF-8 is refused with an exception.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "platform/utf8_path.h"
#include "tests/platform/windows_test_support.h"
#include "tests/test_util/non_ascii_names.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::platform {
namespace {

namespace fs = std::filesystem;
using test::NonAsciiName;

class Utf8PathWindowsTest : public testing::TestWithParam<NonAsciiName> {};

TEST_P(Utf8PathWindowsTest, TheSystemsNameIsTheUtf16OfTheText) {
    // native() of a Windows path is its UTF-16 string, so the conversion is compared exactly, in
    // both directions.
    EXPECT_EQ(pathFromUtf8(GetParam().utf8).native(), GetParam().wide);
    EXPECT_EQ(utf8Of(fs::path(GetParam().wide)), GetParam().utf8);
}

// Made and read by the wide API alone, found by the program's text.
TEST_P(Utf8PathWindowsTest, AFileOfTheSystemIsFoundByItsText) {
    const test::TempDir root;
    const std::wstring wide = root.path().native() + L"\\" + GetParam().wide;
    const test::Handle made(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(made.valid()) << ::GetLastError();

    EXPECT_TRUE(fs::is_regular_file(root.path() / pathFromUtf8(GetParam().utf8)));
}

INSTANTIATE_TEST_SUITE_P(Names, Utf8PathWindowsTest, testing::ValuesIn(test::nonAsciiNames()),
                         test::labelOf);

// A name is never guessed: bytes that are no UTF-8 name no file.
TEST(Utf8PathWindowsErrorsTest, TextThatIsNoUtf8IsRefused) {
    // The same kind of bytes that pass unchanged on Linux must each throw here.
    for (const std::string text : {"Gr\xF6\xDF"
                                   "e.txt",
                                   "\x80\xBF", "cut \xE6\x97"}) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_THROW(pathFromUtf8(text), fs::filesystem_error);
    }
}

}  // namespace
}  // namespace quorin::platform
