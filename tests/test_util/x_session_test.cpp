// Proves the X display fixture with small programs of x11-utils, so that a desktop test failing on
// it points at the program under test.

#include "tests/test_util/x_session.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "platform/file_descriptor.h"
#include "tests/test_util/eventually.h"
#include "tests/test_util/owned_process.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {
namespace {

const std::filesystem::path kXmessage = "/usr/bin/xmessage";
const std::filesystem::path kXev = "/usr/bin/xev";
const std::filesystem::path kXprop = "/usr/bin/xprop";

constexpr auto kAppear = std::chrono::seconds(30);
constexpr auto kAbsent = std::chrono::milliseconds(100);
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};

// Titles are matched literally: every character here means something to a regular expression.
const std::string kTitle = "Quorin (X) test [1] *.? {2} a|b ^$ \\";

std::filesystem::path displaySocket(const std::string& display) {
    return "/tmp/.X11-unix/X" + display.substr(1);
}

std::string wmName(XSession::WindowManager windowManager) {
    return windowManager == XSession::WindowManager::openbox ? "openbox" : "bare";
}

enum class Close { byKey, byClick };

TEST(XSession, FindsPhotographsAndClosesAWindowWithAndWithoutAWindowManager) {
    for (const auto windowManager :
         {XSession::WindowManager::openbox, XSession::WindowManager::none}) {
        SCOPED_TRACE(wmName(windowManager));
        std::string display;
        {
            const XSession session(windowManager);
            display = session.display();
            EXPECT_TRUE(std::filesystem::exists(displaySocket(display)));
            for (const Close close : {Close::byKey, Close::byClick}) {
                const std::string name =
                    wmName(windowManager) + (close == Close::byKey ? "-key" : "-click");
                SCOPED_TRACE(name);
                const TempDir dir;
                // One button, the default for Return; its exit status shows that it was pressed.
                OwnedProcess message(kXmessage,
                                     {"-name", "quorintest", "-title", kTitle, "-buttons", "okay:7",
                                      "-default", "okay", "hello"},
                                     session.environment(), dir / "xmessage.log");

                const std::optional<WindowId> window = session.waitForWindow(kTitle, kAppear);
                ASSERT_TRUE(window) << session.serverOutput() << session.windowTree()
                                    << readFile(dir / "xmessage.log");
                EXPECT_EQ(session.windowName(*window), kTitle);
                // Found by the exact title only: not by a part of it, nor by another case.
                EXPECT_FALSE(session.waitForWindow(kTitle.substr(0, 10), kAbsent));
                EXPECT_FALSE(
                    session.waitForWindow("quorin (x) test [1] *.? {2} a|b ^$ \\", kAbsent));
                EXPECT_FALSE(session.waitForWindow(kTitle + " ", kAbsent));

                const Box geometry = session.windowGeometry(*window);
                const Image shot = session.screenshot(*window, artifactPath(name + ".png"));
                EXPECT_TRUE(std::filesystem::exists(artifactPath(name + ".png")));
                EXPECT_EQ(shot.width, geometry.width);
                EXPECT_EQ(shot.height, geometry.height);
                EXPECT_GT(geometry.width, 20);
                EXPECT_GT(geometry.height, 20);
                // Xaw draws black text and outlines on white: not one flat colour.
                EXPECT_GT(shot.countNear(kWhite), 0u);
                EXPECT_GT(shot.countNear(kBlack), 0u);
                EXPECT_EQ(shot.countNear(kWhite) + shot.countNear(kBlack),
                          static_cast<std::size_t>(shot.width * shot.height));

                // The screen shows the same pixels where the window is said to be.
                session.focus(*window);
                const Image screen = session.screenshotRoot(artifactPath(name + "-screen.png"));
                ASSERT_EQ(screen.width, 1280);
                ASSERT_EQ(screen.height, 1024);
                EXPECT_EQ(screen.crop(geometry).pixels, shot.pixels);
                const ProgramResult frame =
                    session.run(kXprop, {"-id", std::to_string(*window), "_NET_FRAME_EXTENTS"});
                if (session.hasWindowManager()) {
                    // Framed, with a title bar above the window's inside.
                    EXPECT_NE(frame.standardOutput.find(" = "), std::string::npos)
                        << frame.standardOutput;
                    const Rgb background = screen.rgb(screen.width - 1, screen.height - 1);
                    EXPECT_NE(screen.rgb(geometry.x + geometry.width / 2, geometry.y - 3),
                              background);
                } else {
                    EXPECT_EQ(frame.standardOutput.find(" = "), std::string::npos)
                        << frame.standardOutput;
                }

                if (close == Close::byKey) {
                    session.key(*window, "Return");
                } else {
                    // The button is the only black in the lower half: click its middle.
                    const int half = shot.height / 2;
                    const std::optional<Box> button =
                        shot.crop({0, half, shot.width, shot.height - half}).boundingBox(kBlack);
                    ASSERT_TRUE(button);
                    session.click(*window, button->x + button->width / 2,
                                  half + button->y + button->height / 2);
                }
                EXPECT_TRUE(session.windowGone(*window, kAppear));
                EXPECT_TRUE(message.waitForExit(kAppear));
                EXPECT_EQ(message.exitCode(), 7) << message.exitDescription();
                EXPECT_FALSE(session.waitForWindow(kTitle, kAbsent));
            }
        }
        // Stopped, not killed: Xvfb removes its socket on the way out.
        EXPECT_FALSE(std::filesystem::exists(displaySocket(display)));
    }
}

// The bytes xev reports for each key press, in order ("XLookupString gives 1 bytes: (48) ...").
std::string pressedBytes(const std::string& xevOutput) {
    static const std::regex kPress(
        R"(KeyPress event[^\n]*\n(?:[^\n]*\n){2}\s*XLookupString gives 1 bytes: \(([0-9a-f]{2})\))");
    std::string bytes;
    for (auto match = std::sregex_iterator(xevOutput.begin(), xevOutput.end(), kPress);
         match != std::sregex_iterator(); ++match) {
        bytes += static_cast<char>(std::stoi((*match)[1].str(), nullptr, 16));
    }
    return bytes;
}

TEST(XSession, TypesTextAndKeyCombinationsIntoTheFocusedWindow) {
    for (const auto windowManager :
         {XSession::WindowManager::openbox, XSession::WindowManager::none}) {
        SCOPED_TRACE(wmName(windowManager));
        const XSession session(windowManager);
        const TempDir dir;
        OwnedProcess xev(kXev, {"-event", "keyboard"}, session.environment(), dir / "xev.log");
        const std::optional<WindowId> window = session.waitForWindow("Event Tester", kAppear);
        ASSERT_TRUE(window) << session.serverOutput() << session.windowTree()
                            << xev.exitDescription() << readFile(dir / "xev.log");

        session.type(*window, "-Hi, X!");
        session.key(*window, "ctrl+a Return");
        // Control-A is byte 1; Return is a carriage return.
        const std::string expected = std::string("-Hi, X!") + '\x01' + '\r';
        EXPECT_TRUE(eventually([&] { return pressedBytes(readFile(dir / "xev.log")) == expected; }))
            << pressedBytes(readFile(dir / "xev.log"));
    }
}

TEST(XSession, DisplayEndsWithATestProcessThatDiesWithoutCleaningUp) {
    const TempDir temporary;  // the child's session keeps its logs here, for us to remove
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    platform::FileDescriptor displayRead(pipe[0]);
    platform::FileDescriptor displayWrite(pipe[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A test process that ends without running a destructor, as after a crash.
        displayRead.close();
        ::setenv("TMPDIR", temporary.path().c_str(), 1);
        try {
            const XSession session(XSession::WindowManager::openbox);
            const std::string line = session.display() + "\n";
            if (::write(displayWrite.get(), line.data(), line.size()) ==
                static_cast<ssize_t>(line.size())) {
                ::_exit(0);
            }
        } catch (...) {
        }
        ::_exit(1);
    }
    displayWrite.close();
    std::string display;
    char c = 0;
    while (::read(displayRead.get(), &c, 1) == 1 && c != '\n') {
        display += c;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the display did not start";
    ASSERT_EQ(display.rfind(':', 0), 0u) << display;
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(displaySocket(display)); }))
        << display << " outlived the process that started it";
}

}  // namespace
}  // namespace quorin::test
