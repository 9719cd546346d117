/*
 * Checks, with a table of cases, how chooseFrontEnd picks a window or the terminal from the
 * console request and the two display variables.
 */
#include "app/front_end_choice.h"

#include <gtest/gtest.h>

namespace quorin::common::cloud {
namespace {

TEST(FrontEndChoiceTest, AWindowOnlyWhenADisplayIsNamedAndTheTerminalWasNotAskedFor) {
    struct Case {
        bool console;
        const char* display;
        const char* wayland;
        FrontEnd expected;
    };
    // A window needs a non-empty DISPLAY or WAYLAND_DISPLAY; the last row shows that asking for
    // the console wins even when both are set.
    const Case cases[] = {
        {false, ":0", nullptr, FrontEnd::Window},
        {false, nullptr, "wayland-0", FrontEnd::Window},
        {false, ":1", "wayland-0", FrontEnd::Window},
        {false, nullptr, nullptr, FrontEnd::Terminal},
        // An empty variable names no display (a session that cleared it).
        {false, "", "", FrontEnd::Terminal},
        {false, "", nullptr, FrontEnd::Terminal},
        {true, ":0", "wayland-0", FrontEnd::Terminal},
    };
    for (const Case& c : cases) {
        // Names the failing row, so a broken case is found without counting rows.
        SCOPED_TRACE(std::string("console=") + (c.console ? "yes" : "no") + " DISPLAY=" +
                     (c.display ? c.display : "(unset)") + " WAYLAND_DISPLAY=" +
                     (c.wayland ? c.wayland : "(unset)"));
        EXPECT_EQ(chooseFrontEnd(c.console, c.display, c.wayland), c.expected);
    }
}

}  // namespace
}  // namespace quorin::common::cloud
