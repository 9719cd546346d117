#pragma once

// A GoogleTest environment that makes the transport trust the tests' certificate authority, the
// way a deployment trusts a private one: appended to the built-in roots.

#include <gtest/gtest.h>

#include <optional>

#include "http/root_certificates.h"
#include "tests/http/test_https_server.h"

namespace quorin::test {

class TrustTestCa : public testing::Environment {
public:
    void SetUp() override {
        common::cloud::CaBundleSource source = common::cloud::CaBundleSource::defaults();
        source.extraRootsFile = TestCa::shared().caFile();
        common::cloud::overrideCaBundleSource(source);
    }
    void TearDown() override { common::cloud::overrideCaBundleSource(std::nullopt); }
};

}  // namespace quorin::test
