#include <gtest/gtest.h>

#include "platform/charset.h"
#include "tests/test_util/env_override.h"

namespace quorin::platform {
namespace {

TEST(EncodeWide, InvalidCodePointsBecomeQuestionMarks) {
    const std::wstring text{L'a', static_cast<wchar_t>(0xD800), L'b', static_cast<wchar_t>(0x110000)};
    EXPECT_EQ(encodeWide(text, "UTF-8"), "a?b?");
}

TEST(UserCharset, FollowsTheEnvironmentAndFallsBackToAscii) {
    test::EnvOverride env;
    env.unset("LC_CTYPE").unset("LANG");
    env.set("LC_ALL", "C.UTF-8");
    EXPECT_EQ(userCharset(), "UTF-8");
    env.set("LC_ALL", "C");
    EXPECT_EQ(userCharset(), "ANSI_X3.4-1968");
    // A locale that is not generated on this machine must not fail: it counts as C.
    env.set("LC_ALL", "xx_YY.NOPE");
    EXPECT_EQ(userCharset(), "ANSI_X3.4-1968");
}

}  // namespace
}  // namespace quorin::platform
