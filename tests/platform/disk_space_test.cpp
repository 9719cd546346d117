/*
 * These tests cover the disk helpers that are the same on every system. Byte counts are written in
 * binary units with one decimal. Sums stop at the largest 64-bit count instead of wrapping around,
 * and an empty path gives no measurement.
 */
#include "platform/disk_space.h"

#include <gtest/gtest.h>

#include <utility>

namespace quorin::platform {
namespace {

// 1536 / 1024 gives "1.5 KiB". PiB is the largest unit, so ~0ULL, which is just under 16 EiB, is
// written as 16384.0 PiB.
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

TEST(DiskSpaceTest, NoFolderNoMeasure) {
    EXPECT_FALSE(availableBytes("").has_value());
}

}  // namespace
}  // namespace quorin::platform
