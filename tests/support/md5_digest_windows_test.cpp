#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/md5_digest.h"
#include "tests/support/md5_file_test.h"

namespace quorin::common::cloud {
namespace {

using test::Md5FileTest;

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Another program holding the file open without sharing it is how a file cannot be opened on
// Windows; the check says so and digests nothing.
TEST_F(Md5FileTest, FileOpenedWithoutSharingReportsTheReadErrorAndDigestsNothing) {
    const auto path = folder_.path() / std::u8string(u8"verrouill\u00E9");
    test::writeFile(path, "secret");
    const HANDLE opened = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(opened, INVALID_HANDLE_VALUE);
    const Handle holder(opened);

    EXPECT_EQ(check(path), test::kEmptyMd5);
    EXPECT_EQ(monitor_->take(), test::unopenableReports(path));
}

// The UTF-8 path reaches the file by its wide name, whatever the ANSI code page can spell.
TEST_F(Md5FileTest, NamesBeyondTheAnsiCodePageAreFound) {
    const auto path =
        folder_.path() /
        std::u8string(u8"\u65E5\u672C\u8A9E \u0394\u03B5\u03BB\u03C4\u03B1 \U0001F600.bin");
    test::writeFile(path, "abc");
    EXPECT_EQ(check(path), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace quorin::common::cloud
