#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "support/zip/zip_extractor.h"
#include "tests/support/recording_monitor.h"
#include "tests/support/zip/archive_builder.h"
#include "tests/test_util/non_ascii_names.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::common::cloud {
namespace {

namespace fs = std::filesystem;
using test::nonAsciiFolder;
using test::nonAsciiNames;

std::string contentOf(const test::NonAsciiName& name, const std::string& where) {
    return where + " " + name.label;
}

// Written one after the other by the calling thread, and ahead by workers that name the files
// later: both ways reach the disk by their own paths.
class ZipExtractorWindowsTest : public testing::TestWithParam<unsigned> {};

// Every name at the top and in a folder, in an archive and a target folder with such names too;
// what is on the disk is read back by the system's UTF-16 names alone.
TEST_P(ZipExtractorWindowsTest, EntriesGetTheirNamesInAFolderWithSuchAName) {
    const test::TempDir root;
    const fs::path archive = root.path() / (nonAsciiFolder().wide + L".zip");
    const fs::path target = root.path() / nonAsciiFolder().wide / L"Entpackt \u00FC";
    {
        test::ArchiveBuilder builder(archive);
        for (const test::NonAsciiName& name : nonAsciiNames()) {
            builder.add(name.utf8, contentOf(name, "top"));
            builder.add(nonAsciiFolder().utf8 + "/" + name.utf8, contentOf(name, "inner"));
        }
    }

    unzipArchive(archive, target, true, std::make_shared<test::RecordingMonitor>(), GetParam());

    std::set<std::wstring> top{nonAsciiFolder().wide};
    std::set<std::wstring> inner;
    for (const test::NonAsciiName& name : nonAsciiNames()) {
        top.insert(name.wide);
        inner.insert(name.wide);
        EXPECT_EQ(test::readFile(target / name.wide), contentOf(name, "top")) << name.label;
        EXPECT_EQ(test::readFile(target / nonAsciiFolder().wide / name.wide),
                  contentOf(name, "inner"))
            << name.label;
    }
    EXPECT_EQ(test::storedNames(target), top);
    EXPECT_EQ(test::storedNames(target / nonAsciiFolder().wide), inner);
}

std::string threadsOf(const testing::TestParamInfo<unsigned>& threads) {
    return std::to_string(threads.param);
}

INSTANTIATE_TEST_SUITE_P(Threads, ZipExtractorWindowsTest, testing::Values(1u, 4u), threadsOf);

}  // namespace
}  // namespace quorin::common::cloud
