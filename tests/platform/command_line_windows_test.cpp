#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/command_line.h"

namespace quorin::platform {
namespace {

// The arguments of this test program itself, which a run can be given to see that text beyond
// the ANSI code page arrives whole: --quorin-utf8-probe=<text> (UTF-8 on the Unix side).
TEST(CommandLine, ArgumentsArriveAsUtf8) {
    const std::vector<std::string> arguments = commandLineArguments(__argc, __argv);
    ASSERT_EQ(arguments.size(), static_cast<std::size_t>(__argc - 1));
    const std::string probe = "--quorin-utf8-probe=";
    for (const std::string& argument : arguments) {
        if (argument.rfind(probe, 0) == 0) {
            EXPECT_EQ(argument.substr(probe.size()), "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93");
            return;
        }
    }
    GTEST_SKIP() << "run with --quorin-utf8-probe=\"Grüße ✓\" to check non-ASCII arguments";
}

}  // namespace
}  // namespace quorin::platform
