#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "platform/disk_space.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::platform {
namespace {

TEST(DiskSpaceTest, AMissingFolderIsMeasuredOnItsNearestExistingParent) {
    const test::TempDir root;
    struct statvfs status {};
    ASSERT_EQ(::statvfs(root.path().c_str(), &status), 0);
    const auto available = availableBytes(root.path() / "not/yet/made");
    ASSERT_TRUE(available.has_value());
    // Other processes write too; the two readings only have to be of the same file system.
    const auto expected = static_cast<double>(status.f_bavail) * static_cast<double>(status.f_frsize);
    EXPECT_NEAR(static_cast<double>(*available), expected, 64.0 * 1024 * 1024);
}

}  // namespace
}  // namespace quorin::platform
