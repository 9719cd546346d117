#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "support/md5_digest.h"
#include "tests/support/md5_file_test.h"

namespace quorin::common::cloud {
namespace {

using test::Md5FileTest;
using test::RecordingMonitor;

// Checks `path` as an unprivileged user (root reads anything) and answers 0 when the reports
// and the digest are those of a file that cannot be opened.
int checkAsNobody(const std::filesystem::path& path) {
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) {
        return 2;
    }
    auto monitor = std::make_shared<RecordingMonitor>();
    Md5Digest digest(monitor);
    digest.updateFromFile(test::utf8Of(path));
    digest.finalize();
    const bool unopened = digest.hexDigest() == test::kEmptyMd5 &&
                          monitor->reports == test::unopenableReports(path);
    return unopened ? 0 : 1;
}

TEST_F(Md5FileTest, UnopenableFileReportsTheReadErrorAndDigestsNothing) {
    const auto path = folder_ / "locked";
    test::writeFile(path, "secret");
    std::filesystem::permissions(folder_.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(path, std::filesystem::perms::none);
    EXPECT_EXIT(std::_Exit(checkAsNobody(path)), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorin::common::cloud
