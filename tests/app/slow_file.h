#pragma once

// "big.bin" from the scripted server at a steady, slow rate: long enough for a window test to
// pause, look and resume while it downloads, short enough for a test.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/http/test_https_server.h"
#include "tests/support/md5_text.h"

namespace quorin::test {

class SlowFile {
public:
    static constexpr std::uint64_t kSize = 6 * 1024 * 1024;
    static constexpr std::uint64_t kBytesPerSecond = 1024 * 1024;

    SlowFile()
        : server_(Routes{{"/big.bin", Route{.bodySize = kSize, .bytesPerSecond = kBytesPerSecond}}}) {}

    std::string url() const { return server_.url("/big.bin"); }
    // The overrides file of a set that lists it at `url` (url() or another name for it).
    static std::string overrides(const std::string& url) {
        return R"({"big.bin": {"url": ")" + url + R"(", "md5": ")" + md5Hex(generatedBytes(0, kSize)) +
               R"(", "length": )" + std::to_string(kSize) + "}}";
    }
    const TestHttpsServer& server() const { return server_; }
    // The Range header of every ranged request, in order.
    std::vector<std::string> ranges() const {
        std::vector<std::string> found;
        for (const RecordedRequest& request : server_.requests()) {
            if (auto range = request.header("Range")) {
                found.push_back(*range);
            }
        }
        return found;
    }

private:
    TestHttpsServer server_;
};

}  // namespace quorin::test
