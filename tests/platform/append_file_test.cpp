// Files opened for appending by UTF-8 names, on every system.

#include "platform/append_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace quorin::platform {
namespace {

namespace fs = std::filesystem;

fs::path utf8Path(const std::string& name) {
    return fs::path(std::u8string(name.begin(), name.end()));
}

std::string utf8Name(const fs::path& path) {
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder of the test's own under the temporary folder, removed with everything in it.
class AppendFileTest : public testing::Test {
protected:
    AppendFileTest()
        : folder_(fs::temp_directory_path() /
                  ("quorin-append-" + std::to_string(std::random_device()()))) {
        fs::create_directories(folder_);
    }
    ~AppendFileTest() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    std::string nameInFolder(const std::string& utf8) const {
        return utf8Name(folder_) + "/" + utf8;
    }

    fs::path folder_;
};

bool append(const std::string& name, const std::string& text) {
    std::FILE* file = openForAppending(name);
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fputs(text.c_str(), file) >= 0;
    return std::fclose(file) == 0 && written;
}

TEST_F(AppendFileTest, CreatesThenAppendsUnderAnyName) {
    const std::string name = "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac.log";
    ASSERT_TRUE(append(nameInFolder(name), "first\n"));
    ASSERT_TRUE(append(nameInFolder(name), "second\n"));
    // Found under the very name given, not under its bytes read in another character set.
    const fs::path expected = folder_ / utf8Path(name);
    EXPECT_EQ(contentOf(expected), "first\nsecond\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(AppendFileTest, AFileInAMissingFolderIsNotOpened) {
    EXPECT_EQ(openForAppending(nameInFolder("missing/cloud.log")), nullptr);
}

}  // namespace
}  // namespace quorin::platform
