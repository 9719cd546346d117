#include <windows.h>

#include <gtest/gtest.h>

#include "platform/disk_space.h"
#include "tests/platform/windows_test_support.h"

namespace quorin::platform {
namespace {

TEST(DiskSpaceTest, AMissingFolderIsMeasuredOnItsNearestExistingParent) {
    const test::TempFolder root;
    ULARGE_INTEGER freeToCaller{};
    ASSERT_TRUE(::GetDiskFreeSpaceExW(root.path().c_str(), &freeToCaller, nullptr, nullptr));
    const auto available = availableBytes(root / L"not\\yet\\made");
    ASSERT_TRUE(available.has_value());
    // Other processes write too; the two readings only have to be of the same file system.
    EXPECT_NEAR(static_cast<double>(*available), static_cast<double>(freeToCaller.QuadPart),
                64.0 * 1024 * 1024);
}

}  // namespace
}  // namespace quorin::platform
