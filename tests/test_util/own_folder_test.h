#pragma once

// A fixture base whose tests run in an empty working directory of their own (where "cloud.ini"
// lives) with the C.UTF-8 character set; both are put back afterwards.

#include <gtest/gtest.h>

#include <optional>

#include "tests/test_util/env_override.h"
#include "tests/test_util/temp_dir.h"
#include "tests/test_util/working_directory.h"

namespace quorin::test {

class OwnFolderTest : public testing::Test {
protected:
    void SetUp() override {
        workingDirectory_.emplace(folder_.path());
        env_.unset("LC_ALL").unset("LC_CTYPE").set("LANG", "C.UTF-8");
    }
    void TearDown() override { workingDirectory_.reset(); }

    TempDir folder_;
    EnvOverride env_;

private:
    std::optional<WorkingDirectory> workingDirectory_;
};

}  // namespace quorin::test
