#pragma once

// What the MD5 file checks of every system share: a fixture that digests a file by its UTF-8
// path, and the reports of a file that cannot be opened.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/md5_digest.h"
#include "tests/support/recording_monitor.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {

inline const std::string kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// The UTF-8 text of a path, as the program is handed paths on every system.
inline std::string utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The reports of a check of `path` that could not open it.
inline std::vector<Report> unopenableReports(const std::filesystem::path& path) {
    return {{common::cloud::Notice, 0, 0, "md5://" + utf8Of(path)},
            {common::cloud::Notice, 0, 0, "md5: Bad bit is set while reading"}};
}

class Md5FileTest : public testing::Test {
protected:
    std::string check(const std::filesystem::path& path) {
        common::cloud::Md5Digest digest(monitor_);
        digest.updateFromFile(utf8Of(path));
        digest.finalize();
        return digest.hexDigest();
    }

    TempDir folder_;
    std::shared_ptr<RecordingMonitor> monitor_ = std::make_shared<RecordingMonitor>(false);
};

}  // namespace quorin::test
