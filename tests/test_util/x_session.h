#pragma once

// An X display of the test's own, for driving desktop windows: Xvfb on a free display number
// (1280x1024, 24 bits, no TCP), optionally with openbox as window manager so that windows get
// title bars and can be activated, plus xdotool, xwininfo and ImageMagick helpers to find, drive
// and photograph windows on it. Everything it starts stops when it goes, and dies with the test
// process when that crashes.
//
// Programs to show on the display need DISPLAY: start them with environment() as the
// EnvironmentChanges of OwnedProcess or runProgram, or set it for the whole test process with
// EnvOverride().set("DISPLAY", session.display()).
//
// Window ids are X ids as xdotool prints them. Helpers that act on a window throw
// std::runtime_error, with what the tool said, when the tool fails (e.g. for a window that is
// gone).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/test_util/image.h"
#include "tests/test_util/owned_process.h"
#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {

using WindowId = unsigned long;

// Where a test keeps a screenshot or log for people to look at after the run:
// test-artifacts/`fileName` in the working folder (ctest's is the test program's build folder),
// made when missing. Unlike a TempDir, it stays.
std::filesystem::path artifactPath(const std::string& fileName);

class XSession {
public:
    enum class WindowManager { none, openbox };

    // Starts Xvfb and waits until it accepts clients; with openbox, also waits until the window
    // manager has taken the screen. Throws std::runtime_error, with their output, when either
    // does not start.
    explicit XSession(WindowManager windowManager = WindowManager::openbox);
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;
    ~XSession();

    const std::string& display() const { return display_; }  // ":N"
    EnvironmentChanges environment() const { return {{"DISPLAY", display_}}; }
    bool hasWindowManager() const { return windowManager_.has_value(); }
    // What Xvfb and the window manager wrote, for failure messages.
    std::string serverOutput() const;
    // Every window with its title, size and place (xwininfo -root -tree), for failure messages.
    std::string windowTree() const;

    // Runs a program on this display to its end (e.g. xprop, or xdotool for what the helpers
    // below do not cover).
    ProgramResult run(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments) const;

    // The first mapped window whose title is exactly `exactName`, once one shows up; empty when
    // none does within `timeout`.
    std::optional<WindowId> waitForWindow(const std::string& exactName,
                                          std::chrono::milliseconds timeout) const;
    std::string windowName(WindowId window) const;
    // The window's inside (without its border or a window manager's frame) in screen
    // coordinates: where screenshot()'s pixels lie in screenshotRoot()'s.
    Box windowGeometry(WindowId window) const;
    // Whether the window is destroyed or unmapped within `timeout`.
    bool windowGone(WindowId window, std::chrono::milliseconds timeout) const;

    // Gives the window the keyboard focus and waits until it has it: activated through the window
    // manager when one runs (which also raises it), focused directly otherwise.
    void focus(WindowId window) const;
    // Focuses the window, then presses keys as a keyboard would: xdotool key names separated by
    // spaces, each a combination such as "Return", "Escape", "ctrl+a" or "alt+F4".
    void key(WindowId window, const std::string& keys) const;
    // Focuses the window, then types `text` character by character.
    void type(WindowId window, const std::string& text) const;
    // Moves the pointer to (x, y) inside the window and clicks the first button. Whatever is on
    // top there gets the click: focus() the window first when others may cover it.
    void click(WindowId window, int x, int y) const;

    // Saves what the window shows as a PNG (kept by the caller, e.g. as a test artifact) and
    // returns its pixels.
    Image screenshot(WindowId window, const std::filesystem::path& png) const;
    // The same for the whole screen, frames and every window included.
    Image screenshotRoot(const std::filesystem::path& png) const;
    // The window with the frame the window manager drew around it, as a user sees it.
    void screenshotFramed(WindowId window, const std::filesystem::path& png) const;

private:
    ProgramResult xdotool(const std::vector<std::string>& arguments) const;
    ProgramResult checked(const std::filesystem::path& program,
                          const std::vector<std::string>& arguments) const;
    Image grab(const std::string& window, const std::filesystem::path& png) const;
    void startServer();
    bool startServerOn(int number);  // false when the number was taken
    void startWindowManager();

    TempDir dir_;
    std::optional<OwnedProcess> server_;
    std::optional<OwnedProcess> windowManager_;  // stopped before the server it runs on
    std::string display_;
};

}  // namespace quorin::test
