#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/narrow_file_name.h"
#include "tests/test_util/non_ascii_names.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::platform {
namespace {

namespace fs = std::filesystem;
using test::NonAsciiName;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The content read through the C library's narrow fopen, as libcurl reads its CA file.
std::string readNarrowly(const std::string& name) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name.c_str(), "rb"));
    if (!file) {
        return "(cannot open " + name + ")";
    }
    std::string content;
    char buffer[256];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get())) {
        content.append(buffer, got);
    }
    return content;
}

class NarrowFileNameTest : public testing::TestWithParam<NonAsciiName> {};

// In a folder whose name no ANSI code page holds, whatever the file's own name needs.
TEST_P(NarrowFileNameTest, TheCLibraryOpensTheFileByIt) {
    const test::TempDir root;
    const fs::path folder = root.path() / test::nonAsciiFolder().wide;
    fs::create_directory(folder);
    const fs::path file = folder / GetParam().wide;
    std::ofstream(file, std::ios::binary) << "bytes of " << GetParam().label;

    const std::string name = narrowFileName(file);

    ASSERT_FALSE(name.empty());
    EXPECT_EQ(readNarrowly(name), std::string("bytes of ") + GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(Names, NarrowFileNameTest, testing::ValuesIn(test::nonAsciiNames()),
                         test::labelOf);

}  // namespace
}  // namespace quorin::platform
