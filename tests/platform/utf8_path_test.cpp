#include "platform/utf8_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/test_util/non_ascii_names.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::platform {
namespace {

namespace fs = std::filesystem;
using test::NonAsciiName;

class Utf8PathTest : public testing::TestWithParam<NonAsciiName> {};

TEST_P(Utf8PathTest, TextComesBackAsItWent) {
    const std::string& name = GetParam().utf8;
    EXPECT_EQ(utf8Of(pathFromUtf8(name)), name);
    const std::string nested = test::nonAsciiFolder().utf8 + "/" + name;
    EXPECT_EQ(utf8Of(pathFromUtf8(nested)), nested);
}

TEST_P(Utf8PathTest, SlashesSeparateFolderAndName) {
    const fs::path path = pathFromUtf8(test::nonAsciiFolder().utf8 + "/" + GetParam().utf8);
    EXPECT_EQ(utf8Of(path.filename()), GetParam().utf8);
    EXPECT_EQ(utf8Of(path.parent_path()), test::nonAsciiFolder().utf8);
}

// What the system stores is what it lists: a file made under the path of a name is listed
// under that name, in a folder whose own name is made the same way.
TEST_P(Utf8PathTest, AFileMadeByItsNameIsListedUnderIt) {
    const test::TempDir root;
    const fs::path folder = root.path() / pathFromUtf8(test::nonAsciiFolder().utf8);
    fs::create_directory(folder);
    std::ofstream(folder / pathFromUtf8(GetParam().utf8)) << "content";

    std::vector<std::string> listed;
    for (const fs::directory_entry& entry : fs::directory_iterator(root.path())) {
        listed.push_back(utf8Of(entry.path().filename()));
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        listed.push_back(utf8Of(entry.path().filename()));
    }
    EXPECT_EQ(listed, (std::vector<std::string>{test::nonAsciiFolder().utf8, GetParam().utf8}));
}

INSTANTIATE_TEST_SUITE_P(Names, Utf8PathTest, testing::ValuesIn(test::nonAsciiNames()),
                         test::labelOf);

}  // namespace
}  // namespace quorin::platform
