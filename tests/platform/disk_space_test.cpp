#include "platform/disk_space.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "tests/test_util/temp_dir.h"

namespace quorin::platform {
namespace {

TEST(DiskSpaceTest, ByteCountTextsUseBinaryUnitsWithOneDecimal) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 bytes"},          {1023, "1023 bytes"},        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},       {5ULL << 30, "5.0 GiB"},     {(9ULL << 40) / 2, "4.5 TiB"},
        {~0ULL, "16384.0 PiB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(byteCountText(bytes), text) << bytes;
    }
}

TEST(DiskSpaceTest, SumsStopAtTheLargestCountInsteadOfWrapping) {
    constexpr std::uint64_t kMost = ~0ULL;
    EXPECT_EQ(saturatingAdd(2, 3), 5u);
    EXPECT_EQ(saturatingAdd(kMost - 1, 1), kMost);
    EXPECT_EQ(saturatingAdd(kMost - 1, 2), kMost);
    EXPECT_EQ(saturatingAdd(kMost, kMost), kMost);
}

TEST(DiskSpaceTest, AMissingFolderIsMeasuredOnItsNearestExistingParent) {
    const test::TempDir root;
    struct statvfs status {};
    ASSERT_EQ(::statvfs(root.path().c_str(), &status), 0);
    const auto available = availableBytes(root.path() / "not/yet/made");
    ASSERT_TRUE(available.has_value());
    // Other processes write too; the two readings only have to be of the same file system.
    const auto expected = static_cast<double>(status.f_bavail) * static_cast<double>(status.f_frsize);
    EXPECT_NEAR(static_cast<double>(*available), expected, 64.0 * 1024 * 1024);
    EXPECT_FALSE(availableBytes("").has_value());
}

}  // namespace
}  // namespace quorin::platform
