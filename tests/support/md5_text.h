#pragma once

// The MD5 digest of bytes in memory, as the service lists it: 32 lower-case hex digits.

#include <memory>
#include <string>

#include "support/md5_digest.h"
#include "tests/support/recording_monitor.h"

namespace quorin::test {

inline std::string md5Hex(const std::string& data) {
    common::cloud::Md5Digest digest(std::make_shared<RecordingMonitor>());
    digest.update(data.data(), data.size());
    digest.finalize();
    return digest.hexDigest();
}

}  // namespace quorin::test
