// The locale's character set as the C library names it: Linux's own way of choosing it.

#include <gtest/gtest.h>

#include <string>

#include "platform/charset.h"
#include "support/text_encoding.h"
#include "tests/test_util/env_override.h"

namespace quorin::common::cloud {
namespace {

using namespace std::string_literals;

TEST(WideToAnsi, UsesTheUserLocaleCharacterSet) {
    test::EnvOverride env;
    env.unset("LC_CTYPE").unset("LANG");

    env.set("LC_ALL", "C");
    EXPECT_EQ(wideToAnsi(L"caf\u00e9"), "caf?");
    EXPECT_EQ(utf8ToAnsi("caf\xC3\xA9\0tail"s), "caf?");

    env.set("LC_ALL", "C.UTF-8");
    EXPECT_EQ(wideToAnsi(L"caf\u00e9"), "caf\xC3\xA9");
}

// Needs the de_DE (ISO-8859-1) locale generated on the machine; the test set-up generates it.
TEST(WideToAnsi, LatinOneLocaleKeepsAccentsAndLosesTheEuro) {
    test::EnvOverride env;
    env.unset("LC_CTYPE").unset("LANG").set("LC_ALL", "de_DE");
    ASSERT_EQ(platform::userCharset(), "ISO-8859-1")
        << "the locale de_DE (ISO-8859-1) is not generated here; run the test set-up script";
    EXPECT_EQ(wideToAnsi(L"Gr\u00f6\u00dfe \u20ac"), "Gr\xF6\xDF" "e ?");
    EXPECT_EQ(ansiToWide("Gr\xF6\xDF" "e\0tail"s), L"Gr\u00f6\u00dfe");
}

}  // namespace
}  // namespace quorin::common::cloud
