#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/utf8_path.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::platform {
namespace {

namespace fs = std::filesystem;

// A Linux file name is bytes: one that is no UTF-8 (a name from an ISO-8859-1 system, a lone
// continuation byte, a cut sequence) must still name the same file both ways.
TEST(Utf8PathLinuxTest, BytesThatAreNoUtf8PassUnchanged) {
    const test::TempDir root;
    for (const std::string name : {"Gr\xF6\xDF"
                                   "e.txt",
                                   "\x80\xBF", "cut \xE6\x97", "\xFF\xFE"}) {
        SCOPED_TRACE(testing::PrintToString(name));
        const fs::path path = pathFromUtf8(name);
        EXPECT_EQ(path.native(), name);
        EXPECT_EQ(utf8Of(path), name);
        std::ofstream(root.path() / path) << "content";
        EXPECT_TRUE(fs::exists(root.path() / name));
    }
}

}  // namespace
}  // namespace quorin::platform
