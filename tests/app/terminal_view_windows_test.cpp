// The view drawing its block in a Windows console: the cursor controls it writes are processed
// by the console, so that the block is redrawn in place. Reads the console's screen back; needs
// a console on standard output (under Wine: the test started on a terminal).

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>

#include "app/terminal_view.h"
#include "platform/console.h"
#include "tests/test_util/windows_console.h"

namespace quorin::common::cloud {
namespace {

// The row `row` of the screen, without the blanks that fill it up.
std::wstring screenRow(HANDLE output, SHORT row, SHORT columns) {
    std::wstring text(static_cast<std::size_t>(columns), L' ');
    DWORD got = 0;
    if (!::ReadConsoleOutputCharacterW(output, text.data(), static_cast<DWORD>(columns),
                                       COORD{0, row}, &got)) {
        return L"<unreadable>";
    }
    text.resize(got);
    return text.substr(0, text.find_last_not_of(L' ') + 1);
}

TEST(TerminalViewInConsole, RedrawsTheBlockInPlace) {
    SKIP_WITHOUT_CONSOLE(platform::isConsole(1), "started with redirected output");
    const platform::CursorControls controls(1);
    if (!controls.active()) {
        GTEST_SKIP() << "this console refuses the cursor controls; the view writes plain lines";
    }
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    TerminalView view(-1, 1, TerminalViewOptions{true, false, std::nullopt});
    view.setStatusText(L"Downloading Gr\u00fc\u00dfe");
    view.setBarPosition(20);
    view.setStatusText(L"Checking");
    view.setBarPosition(50);

    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(::GetConsoleScreenBufferInfo(output, &info));
    const SHORT columns = info.dwSize.X;
    const SHORT last = info.dwCursorPosition.Y;  // the block's last line: the progress line
    ASSERT_GE(last, 1);
    EXPECT_EQ(screenRow(output, static_cast<SHORT>(last - 1), columns), L"Checking");
    EXPECT_EQ(screenRow(output, last, columns), L"[##########          ]  50%");
    // Nothing of the first drawing is left above the block.
    for (SHORT row = std::max<SHORT>(0, static_cast<SHORT>(last - 4)); row < last - 1; ++row) {
        EXPECT_EQ(screenRow(output, row, columns).find(L"Downloading"), std::wstring::npos)
            << "row " << row;
        EXPECT_EQ(screenRow(output, row, columns).find(L"20%"), std::wstring::npos)
            << "row " << row;
    }
    view.finish();
}

}  // namespace
}  // namespace quorin::common::cloud
