#include "tests/test_util/x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/file_descriptor.h"

namespace quorin::test {
namespace {

using Clock = std::chrono::steady_clock;
using platform::FileDescriptor;

const std::filesystem::path kXvfb = "/usr/bin/Xvfb";
const std::filesystem::path kOpenbox = "/usr/bin/openbox";
const std::filesystem::path kXdotool = "/usr/bin/xdotool";
const std::filesystem::path kXwininfo = "/usr/bin/xwininfo";
const std::filesystem::path kImport = "/usr/bin/import";

// Generous, because a loaded machine can be slow to start a server; a healthy start takes well
// under a second.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kFocusTimeout = std::chrono::seconds(10);
constexpr auto kPollStep = std::chrono::milliseconds(20);
// Display numbers to pick from; far above the ones desktops and other tools take by default.
constexpr int kFirstDisplay = 1000;
constexpr int kLastDisplay = 29999;
constexpr int kServerAttempts = 10;

// Polls `condition` until it holds or `timeout` has passed; true when it held.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

// One word for the shell-like parsing of openbox's --startup command.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::vector<WindowId> windowIds(const std::string& lines) {
    std::vector<WindowId> ids;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            ids.push_back(std::stoul(line));
        }
    }
    return ids;
}

std::string withoutTrailingNewline(std::string text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// The number after `label` in xwininfo's report.
int xwininfoField(const std::string& report, const std::string& label) {
    const std::size_t at = report.find(label);
    if (at == std::string::npos) {
        throw std::runtime_error("xwininfo did not report \"" + label + "\":\n" + report);
    }
    return std::stoi(report.substr(at + label.size()));
}

// Reads what Xvfb writes to -displayfd once it accepts clients: the display number and a line
// feed. End of file first means it gave up.
std::optional<std::string> readDisplayNumber(int fd) {
    std::string text;
    const auto deadline = Clock::now() + kStartTimeout;
    while (text.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd watched{fd, POLLIN, 0};
        const int ready =
            left.count() > 0 ? ::poll(&watched, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        char buffer[32];
        const ssize_t got = ready > 0 ? ::read(fd, buffer, sizeof buffer) : 0;
        if (got <= 0) {
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text.substr(0, text.find('\n'));
}

}  // namespace

std::filesystem::path artifactPath(const std::string& fileName) {
    const std::filesystem::path folder = std::filesystem::current_path() / "test-artifacts";
    std::filesystem::create_directories(folder);
    return folder / fileName;
}

XSession::XSession(WindowManager windowManager) {
    startServer();
    if (windowManager == WindowManager::openbox) {
        startWindowManager();
    }
}

XSession::~XSession() = default;

void XSession::startServer() {
    // Left to itself (-displayfd alone), Xvfb takes the lowest free number, which test processes
    // that start and stop displays all the time race for: a number freed a moment ago can still
    // have the old server's socket behind it. A random number from a wide range keeps sessions
    // apart; when it is taken after all, Xvfb exits and another one is tried.
    std::random_device random;
    std::uniform_int_distribution<int> numbers(kFirstDisplay, kLastDisplay);
    for (int attempt = 0; attempt < kServerAttempts; ++attempt) {
        if (startServerOn(numbers(random))) {
            return;
        }
    }
    throw std::runtime_error("Xvfb did not start on any of " + std::to_string(kServerAttempts) +
                             " display numbers:\n" + serverOutput());
}

bool XSession::startServerOn(int number) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    const FileDescriptor displayRead(pipe[0]);
    FileDescriptor displayWrite(pipe[1]);
    // With -displayfd, Xvfb reports the display number once it accepts clients. -noreset keeps
    // it from resetting whenever its last client leaves (each xdotool call, on a bare display):
    // a program connecting during a reset is turned away.
    server_.emplace(kXvfb,
                    std::vector<std::string>{":" + std::to_string(number), "-displayfd",
                                             std::to_string(displayWrite.get()), "-screen", "0",
                                             "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                    EnvironmentChanges{}, dir_ / "xvfb.log",
                    ProcessStreams{.inheritedFd = displayWrite.get()});
    displayWrite.close();  // so that the read ends when Xvfb exits
    const std::optional<std::string> reported = readDisplayNumber(displayRead.get());
    if (reported && *reported == std::to_string(number)) {
        display_ = ":" + *reported;
        return true;
    }
    if (!reported && !server_->waitForExit(kStartTimeout)) {
        server_->stop();
        throw std::runtime_error("Xvfb did not get ready within the timeout:\n" + serverOutput());
    }
    if (reported) {
        throw std::runtime_error("Xvfb reported display " + *reported + " instead of " +
                                 std::to_string(number) + ":\n" + serverOutput());
    }
    server_.reset();
    return false;
}

void XSession::startWindowManager() {
    // Openbox claims the screen (and announces itself on the root window) early in its start,
    // but forgets windows mapped before it has managed the existing ones; the command it runs
    // once fully started is the sign to wait for.
    const std::filesystem::path ready = dir_ / "openbox-ready";
    windowManager_.emplace(
        kOpenbox,
        std::vector<std::string>{"--sm-disable", "--startup",
                                 "/usr/bin/touch " + shellQuoted(ready.string())},
        environment(), dir_ / "openbox.log");
    const bool started =
        pollUntil([&] { return !windowManager_->running() || std::filesystem::exists(ready); },
                  kStartTimeout);
    if (!started || !windowManager_->running()) {
        windowManager_->stop();
        throw std::runtime_error("openbox did not start (" + windowManager_->exitDescription() +
                                 "):\n" + serverOutput());
    }
}

std::string XSession::serverOutput() const {
    std::string output;
    for (const char* name : {"xvfb.log", "openbox.log"}) {
        std::error_code ignored;
        if (std::filesystem::exists(dir_ / name, ignored)) {
            output += std::string(name) + ":\n" + readFile(dir_ / name);
        }
    }
    return output;
}

std::string XSession::windowTree() const {
    const ProgramResult tree = run(kXwininfo, {"-root", "-tree"});
    return tree.standardOutput + tree.standardError;
}

ProgramResult XSession::run(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments) const {
    return runProgram(program, arguments, dir_.path(), environment());
}

ProgramResult XSession::xdotool(const std::vector<std::string>& arguments) const {
    return run(kXdotool, arguments);
}

ProgramResult XSession::checked(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments) const {
    ProgramResult result = run(program, arguments);
    if (result.exitCode != 0) {
        std::string command = program.filename().string();
        for (const std::string& argument : arguments) {
            command += " " + argument;
        }
        throw std::runtime_error(command + " failed on " + display_ + ":\n" + result.standardError +
                                 result.standardOutput);
    }
    return result;
}

std::optional<WindowId> XSession::waitForWindow(const std::string& exactName,
                                                std::chrono::milliseconds timeout) const {
    std::optional<WindowId> found;
    pollUntil(
        [&] {
            // Every window with a class or a title, compared by name here: xdotool's own name
            // search reads titles through the C library's locale and misses any beyond Latin-1
            // (Japanese), and some X programs (xev) set no class.
            const ProgramResult search =
                xdotool({"search", "--onlyvisible", "--class", "--name", "."});
            for (const WindowId id : windowIds(search.standardOutput)) {
                const ProgramResult name = xdotool({"getwindowname", std::to_string(id)});
                if (name.exitCode == 0 &&
                    withoutTrailingNewline(name.standardOutput) == exactName) {
                    found = id;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::string XSession::windowName(WindowId window) const {
    return withoutTrailingNewline(
        checked(kXdotool, {"getwindowname", std::to_string(window)}).standardOutput);
}

Box XSession::windowGeometry(WindowId window) const {
    // xwininfo rather than xdotool's getwindowgeometry, which misplaces windows that a window
    // manager has put into a frame. Its upper-left corner is outside the window's own border.
    const std::string report = checked(kXwininfo, {"-id", std::to_string(window)}).standardOutput;
    const int border = xwininfoField(report, "Border width:");
    return {xwininfoField(report, "Absolute upper-left X:") + border,
            xwininfoField(report, "Absolute upper-left Y:") + border,
            xwininfoField(report, "Width:"), xwininfoField(report, "Height:")};
}

bool XSession::windowGone(WindowId window, std::chrono::milliseconds timeout) const {
    return pollUntil(
        [&] {
            const ProgramResult info = run(kXwininfo, {"-id", std::to_string(window)});
            return info.exitCode != 0 ||
                   info.standardOutput.find("Map State: IsViewable") == std::string::npos;
        },
        timeout);
}

void XSession::focus(WindowId window) const {
    const std::string id = std::to_string(window);
    const bool focused = pollUntil(
        [&] {
            // Asked again on every round: a window manager ignores the request for a window it
            // has not managed yet.
            xdotool({hasWindowManager() ? "windowactivate" : "windowfocus", id});
            const ProgramResult now =
                xdotool({hasWindowManager() ? "getactivewindow" : "getwindowfocus"});
            return now.exitCode == 0 && withoutTrailingNewline(now.standardOutput) == id;
        },
        kFocusTimeout);
    if (!focused) {
        throw std::runtime_error("window " + id + " did not take the focus on " + display_);
    }
}

void XSession::key(WindowId window, const std::string& keys) const {
    focus(window);
    std::vector<std::string> arguments{"key", "--delay", "20"};
    std::istringstream in(keys);
    for (std::string combination; in >> combination;) {
        arguments.push_back(combination);
    }
    checked(kXdotool, arguments);
}

void XSession::type(WindowId window, const std::string& text) const {
    focus(window);
    checked(kXdotool, {"type", "--delay", "20", "--", text});
}

void XSession::click(WindowId window, int x, int y) const {
    checked(kXdotool, {"mousemove", "--window", std::to_string(window), std::to_string(x),
                       std::to_string(y), "click", "1"});
}

Image XSession::screenshot(WindowId window, const std::filesystem::path& png) const {
    return grab(std::to_string(window), png);
}

Image XSession::screenshotRoot(const std::filesystem::path& png) const {
    return grab("root", png);
}

void XSession::screenshotFramed(WindowId window, const std::filesystem::path& png) const {
    const std::filesystem::path screen = dir_ / "screen.png";
    screenshotRoot(screen);
    const ProgramResult extents = run("/usr/bin/xprop", {"-id", std::to_string(window), "_NET_FRAME_EXTENTS"});
    int left = 0, right = 0, top = 0, bottom = 0;
    const std::size_t equals = extents.standardOutput.find('=');
    if (equals == std::string::npos ||
        std::sscanf(extents.standardOutput.c_str() + equals + 1, " %d, %d, %d, %d", &left, &right,
                    &top, &bottom) != 4) {
        throw std::runtime_error("no frame extents: " + extents.standardOutput);
    }
    const Box inside = windowGeometry(window);
    const std::string crop = std::to_string(inside.width + left + right) + "x" +
                             std::to_string(inside.height + top + bottom) + "+" +
                             std::to_string(inside.x - left) + "+" + std::to_string(inside.y - top);
    const ProgramResult cropped = runProgram(
        "/usr/bin/convert",
        {screen.string(), "-crop", crop, "+repage", std::filesystem::absolute(png).string()},
        dir_.path());
    if (cropped.exitCode != 0) {
        throw std::runtime_error("convert failed: " + cropped.standardError);
    }
}

Image XSession::grab(const std::string& window, const std::filesystem::path& png) const {
    const std::filesystem::path whole = std::filesystem::absolute(png);
    checked(kImport, {"-silent", "-window", window, whole.string()});
    return loadImage(whole);
}

}  // namespace quorin::test
