// The stamped program's windows on a real X server (Xvfb with openbox), driven as a user would
// with xdotool: the reference service lists the product, and a large file whose URL points at the
// scripted server, which sends it slowly, gives the test time to act while it downloads.
//
// Checks on what the window shows go by the bar's colours (app/gui/bar_colours.h), which do not
// depend on fonts; every screenshot is kept in the test's build folder (test-artifacts/) for a
// person to look at.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/gui/bar_colours.h"
#include "support/localized_texts.h"
#include "support/text_encoding.h"
#include "tests/app/window_shots.h"
#include "tests/http/test_https_server.h"
#include "tests/service/service_process.h"
#include "tests/support/md5_text.h"
#include "tests/support/zip/archive_builder.h"
#include "tests/test_util/env_override.h"
#include "tests/test_util/eventually.h"
#include "tests/test_util/owned_process.h"
#include "tests/test_util/run_program.h"
#include "tests/test_util/stamped_program.h"
#include "tests/test_util/temp_dir.h"
#include "tests/test_util/test_user.h"
#include "tests/test_util/working_directory.h"
#include "tests/test_util/x_session.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace gui = common::cloud::gui;

const std::string kPassword = "Qw7Er2Ty9Ui4Op1As6Df3Gh8Jk5Lz0Xc2Vb7Nm4Q";
// The slow file: long enough to pause, look and resume, short enough for a test.
constexpr std::uint64_t kSlowFileSize = 6 * 1024 * 1024;
constexpr std::uint64_t kSlowRate = 1536 * 1024;

// The template is 321 dialog units wide; with the window at its template width, one unit is its
// width / 321 pixels, horizontally and (for the fonts in use, within a pixel) vertically. The
// buttons keep to the bottom right corner: Exit ends 7 units from the right, the action button
// 5 units left of Exit; both are at least 14 units high and end 7 units above the bottom.
struct ButtonPoints {
    int actionX;
    int exitX;
    int y;
};
ButtonPoints buttonPoints(const Box& client) {
    const double unit = client.width / 321.0;
    return {static_cast<int>(client.width - 102 * unit), static_cast<int>(client.width - 37 * unit),
            static_cast<int>(client.height - 14 * unit)};
}

class DesktopWindowTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(work_);
        fs::create_directories(data_ / "SET1");
        writeFile(root_ / "password", kPassword + "\n");
    }

    void startService() {
        service_ = ServiceProcess::forFileSets(root_.path(), data_);
    }

    // A stamped copy trusting the service's CA and the scripted server's, logging at INFO.
    fs::path stampedCopy(const std::string& baseUrl, const std::vector<std::string>& more = {}) {
        std::vector<std::string> options{"--refid", "SET1", "--base-url", baseUrl,
                                         "--password-file", (root_ / "password").string()};
        options.insert(options.end(), more.begin(), more.end());
        std::string roots = readFile(TestCa::shared().caFile());
        if (fs::exists(root_ / "ca.pem")) {
            roots += readFile(root_ / "ca.pem");
        }
        return stampedProgram(STAMP_TOOL_PATH, BOOTSTRAP_PATH, root_ / "program", options, roots);
    }
    std::string programLog() const {
        const fs::path log = root_ / "program/cloud.log";
        return fs::exists(log) ? readFile(log) : "";
    }

    // The installer archive (autorun.inf naming `open`, a start program that leaves a marker).
    void addProduct(const std::string& open) {
        EntryOptions executable;
        executable.unixMode = 0100755;
        ArchiveBuilder(data_ / "SET1/setup.zip")
            .add("autorun.inf", "[autorun]\nOPEN=" + open + "\n")
            .add("start.sh", "#!/bin/sh\necho \"start $*\" >> '" + (root_ / "markers").string() + "'\n",
                 executable);
        writeFile(data_ / "SET1/readme.txt", "read me");
    }
    // Lists "big.bin" at the scripted server, which sends it at kSlowRate.
    void addSlowFile() {
        slowServer_.emplace(Routes{{"/big.bin", Route{.bodySize = kSlowFileSize,
                                                      .bytesPerSecond = kSlowRate}}});
        const std::string md5 = md5Hex(generatedBytes(0, kSlowFileSize));
        writeFile(data_ / "SET1.overrides.json",
                  R"({"big.bin": {"url": ")" + slowServer_->url("/big.bin") + R"(", "md5": ")" + md5 +
                      R"(", "length": )" + std::to_string(kSlowFileSize) + "}}");
    }
    // The offsets of every ranged request for the slow file, in order.
    std::vector<std::string> slowRanges() const {
        std::vector<std::string> ranges;
        for (const RecordedRequest& request : slowServer_->requests()) {
            if (auto range = request.header("Range")) {
                ranges.push_back(*range);
            }
        }
        return ranges;
    }

    // Starts `program` on the display in the working folder, with `extra` in its environment.
    OwnedProcess& start(const fs::path& program, const std::vector<std::string>& arguments,
                        EnvironmentChanges extra = {}) {
        EnvironmentChanges changes = x_.environment();
        changes.insert(extra.begin(), extra.end());
        const WorkingDirectory inWork(work_);
        process_.emplace(program, arguments, changes, root_ / "program.out");
        return *process_;
    }
    std::string programOutput() const {
        return fs::exists(root_ / "program.out") ? readFile(root_ / "program.out") : "";
    }
    std::string explain() const {
        return "\nprogram output:\n" + programOutput() + "\nlog:\n" + programLog() + "\nX:\n" +
               x_.serverOutput();
    }

    WindowId waitForWindow(const std::string& name) {
        const std::optional<WindowId> window = x_.waitForWindow(name, 60s);
        if (!window) {
            ADD_FAILURE() << "no window \"" << name << "\"" << explain();
            throw std::runtime_error("no window");
        }
        return *window;
    }
    void pressAction(WindowId window) {
        const ButtonPoints points = buttonPoints(x_.windowGeometry(window));
        x_.focus(window);
        x_.click(window, points.actionX, points.y);
    }
    void pressExit(WindowId window) {
        const ButtonPoints points = buttonPoints(x_.windowGeometry(window));
        x_.focus(window);
        x_.click(window, points.exitX, points.y);
    }

    std::string markers() const {
        return fs::exists(root_ / "markers") ? readFile(root_ / "markers") : "";
    }

    TempDir root_;
    TestUser user_{root_ / "home"};
    XSession x_;
    const WindowShots shots_{x_, ""};
    fs::path work_ = root_ / "work";
    fs::path data_ = root_ / "data";
    std::unique_ptr<ServiceProcess> service_;
    std::optional<TestHttpsServer> slowServer_;
    std::optional<OwnedProcess> process_;
};

// A point on the first line of the error text: it starts at the bar's left edge, below the texts
// under the bar, left of where the left text begins (20 units in, the bar 7).
std::optional<std::pair<int, int>> errorTextPoint(const Image& image, const Box& bar) {
    const double unit = bar.width / 307.0;
    const int right = bar.x + static_cast<int>(10 * unit);
    for (int y = bar.y + bar.height + 1; y < image.height; ++y) {
        for (int x = bar.x; x < right; ++x) {
            const Rgb pixel = image.rgb(x, y);
            if (pixel.r < 100 && pixel.g < 100 && pixel.b < 100) {
                return std::pair{x + 2, y + 3};
            }
        }
    }
    return std::nullopt;
}

TEST_F(DesktopWindowTest, DownloadPauseResumeAndInstall) {
    addProduct("start.sh --from-window");
    addSlowFile();
    startService();
    OwnedProcess& program = start(stampedCopy(service_->baseUrl()), {});
    const WindowId window = waitForWindow(kTitle);
    EXPECT_EQ(x_.windowName(window), kTitle);

    // Downloading: the filled part of the bar is green and grows.
    std::size_t green = 0;
    ASSERT_TRUE(shots_.eventuallyShows(window, "downloading", [&](const Image& image) {
        green = image.countNear(rgbOf(gui::kBarNormal));
        return green > 0;
    })) << explain();
    ASSERT_TRUE(shots_.eventuallyShows(window, "downloading-later", [&](const Image& image) {
        return image.countNear(rgbOf(gui::kBarNormal)) > green;
    })) << explain();
    shots_.framedShot(window, "framed");

    // Pause: the bar turns yellow and stays so.
    pressAction(window);
    ASSERT_TRUE(shots_.eventuallyShows(window, "paused", [](const Image& image) {
        return hasColour(image, gui::kBarPaused) && !hasColour(image, gui::kBarNormal);
    })) << explain();
    const std::size_t requestsWhilePaused = slowServer_->requests().size();

    // Resume: a new request picks the file up where the partial file ends, and the run finishes.
    pressAction(window);
    ASSERT_TRUE(slowServer_->waitForRequests(requestsWhilePaused + 1)) << explain();
    ASSERT_TRUE(shots_.eventuallyShows(window, "resumed", [](const Image& image) {
        return hasColour(image, gui::kBarNormal) && !hasColour(image, gui::kBarPaused);
    })) << explain();
    const std::vector<std::string> ranges = slowRanges();
    ASSERT_EQ(ranges.size(), 1u) << explain();
    EXPECT_NE(ranges[0], "bytes=0-");
    EXPECT_EQ(ranges[0].rfind("bytes=", 0), 0u);

    // The question, answered Yes: the start program runs and the dialog closes by itself.
    const WindowId question = waitForWindow(kQuestionCaption);
    shots_.rootShot("question");
    x_.key(question, "Return");
    EXPECT_TRUE(eventually([&] { return markers() == "start --from-window\n"; })) << explain();
    ASSERT_TRUE(program.waitForExit(60s)) << explain();
    EXPECT_EQ(program.exitCode(), 0) << explain();
    ASSERT_EQ(user_.installerFolders().size(), 1u);
    EXPECT_EQ(fs::file_size(user_.installerFolders()[0] / "big.bin"), kSlowFileSize);
    EXPECT_NE(programLog().find("Partial file exists -- Resuming"), std::string::npos) << explain();
}

TEST_F(DesktopWindowTest, ExitWhileDownloadingEndsAtOnceAndTheNextRunResumes) {
    addProduct("start.sh");
    addSlowFile();
    startService();
    const fs::path copy = stampedCopy(service_->baseUrl());
    {
        OwnedProcess& program = start(copy, {});
        const WindowId window = waitForWindow(kTitle);
        ASSERT_TRUE(shots_.eventuallyShows(window, "downloading", [](const Image& image) {
            return hasColour(image, gui::kBarNormal);
        })) << explain();
        pressExit(window);
        // "At once": well before the file could have finished.
        ASSERT_TRUE(program.waitForExit(2s)) << explain();
        EXPECT_EQ(program.exitCode(), 1);
    }
    const std::uintmax_t partial = fs::file_size(user_.downloadFolder("SET1") / "big.bin");
    ASSERT_GT(partial, 0u);
    ASSERT_LT(partial, kSlowFileSize);

    OwnedProcess& again = start(copy, {"--yes"});
    ASSERT_TRUE(again.waitForExit(60s)) << explain();
    EXPECT_EQ(again.exitCode(), 0) << explain();
    const std::vector<std::string> ranges = slowRanges();
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0], "bytes=" + std::to_string(partial) + "-");
    // The start program runs on its own, after the downloader may have ended.
    EXPECT_TRUE(eventually([&] { return markers() == "start \n"; })) << markers();
}

TEST_F(DesktopWindowTest, AnUnreachableServiceOpensTheProxyDialog) {
    OwnedProcess& program = start(stampedCopy("https://127.0.0.1:1", {"--proxy-help-address",
                                                                      "https://zelto.example/proxy"}),
                                  {});
    WindowId proxy = waitForWindow(kProxyCaption);
    shots_.framedShot(proxy, "proxy");
    // The help address is the one text in blue.
    const std::size_t blue = shots_.shot(proxy, "proxy-inside").countPixels([](const Rgb& pixel) {
        return pixel.b > 200 && pixel.r < 90 && pixel.g < 90;
    });
    EXPECT_GT(blue, 50u);
    // The help address is a link: Tab from the field reaches it, Enter opens it in the browser.
    x_.key(proxy, "Tab Return");
    EXPECT_TRUE(eventually([&] { return user_.opened() == "https://zelto.example/proxy\n"; }))
        << user_.opened() << explain();
    x_.key(proxy, "shift+Tab");

    // Typing ticks the box, OK saves both keys and starts a new run, which fails again.
    x_.type(proxy, "proxy.example:8888");
    x_.key(proxy, "Return");
    ASSERT_TRUE(x_.windowGone(proxy, 30s)) << explain();
    EXPECT_EQ(readFile(work_ / "cloud.ini"), "enable_proxy = true\nproxy = proxy.example:8888\n");

    // Cancel saves nothing more, also after more typing; the dialog waits with Resume.
    proxy = waitForWindow(kProxyCaption);
    x_.type(proxy, "more");
    x_.key(proxy, "Escape");
    ASSERT_TRUE(x_.windowGone(proxy, 30s)) << explain();
    EXPECT_EQ(readFile(work_ / "cloud.ini"), "enable_proxy = true\nproxy = proxy.example:8888\n");

    // Resume tries again; then Escape on the progress dialog is Exit.
    const WindowId window = waitForWindow(kTitle);
    pressAction(window);
    proxy = waitForWindow(kProxyCaption);
    x_.key(proxy, "Escape");
    ASSERT_TRUE(x_.windowGone(proxy, 30s)) << explain();
    x_.key(window, "Escape");
    ASSERT_TRUE(program.waitForExit(30s)) << explain();
    EXPECT_EQ(program.exitCode(), 1);
}

TEST_F(DesktopWindowTest, AnErrorTurnsTheBarRedAndShowsItsTextForCopying) {
    addProduct("not-there.sh");
    startService();
    OwnedProcess& program = start(stampedCopy(service_->baseUrl()), {"--yes"});
    const WindowId window = waitForWindow(kTitle);
    Image error;
    ASSERT_TRUE(shots_.eventuallyShows(window, "error", [&](const Image& image) {
        error = image;
        return hasColour(image, gui::kBarError) && !hasColour(image, gui::kBarNormal);
    })) << explain();

    // The error text is in a field a user can select and copy: click into it, select all, copy,
    // and read the clipboard back.
    const std::optional<Box> bar = error.boundingBox(rgbOf(gui::kBarError));
    ASSERT_TRUE(bar);
    const auto point = errorTextPoint(error, *bar);
    ASSERT_TRUE(point) << "no error text below the bar";
    x_.focus(window);
    x_.click(window, point->first, point->second);
    x_.key(window, "ctrl+a ctrl+c");
    std::string copied;
    EXPECT_TRUE(eventually([&] {
        copied = x_.run("/usr/bin/xclip", {"-o", "-selection", "clipboard"}).standardOutput;
        return copied.find("Unable to launch installer.") != std::string::npos &&
               copied.find("Cannot start \"not-there.sh\"") != std::string::npos;
    })) << copied << explain();
    EXPECT_TRUE(program.running());
    // Enter presses the one button there is, Exit, also with the focus in the error text.
    x_.key(window, "Return");
    ASSERT_TRUE(program.waitForExit(30s)) << explain();
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_EQ(markers(), "");
}

// A failure in German: the heading, the word under the bar and the reason, all for the user.
TEST_F(DesktopWindowTest, AnErrorInGermanShowsItsReason) {
    addProduct("not-there.sh");
    startService();
    OwnedProcess& program = start(stampedCopy(service_->baseUrl()), {"--yes"},
                                  {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "de"}});
    std::wstring title;
    {
        EnvOverride env;
        env.set("LANG", "de_DE.UTF-8").set("LANGUAGE", "de");
        title = common::cloud::loadText(common::cloud::IDS_TITLE);
    }
    const WindowId window = waitForWindow(common::cloud::wideToUtf8(title));
    ASSERT_TRUE(shots_.eventuallyShows(window, "german-error", [](const Image& image) {
        return hasColour(image, gui::kBarError) && !hasColour(image, gui::kBarNormal);
    })) << explain();
    shots_.framedShot(window, "german-error-framed");
    x_.key(window, "Escape");
    ASSERT_TRUE(program.waitForExit(30s)) << explain();
    EXPECT_EQ(program.exitCode(), 1);
}

TEST_F(DesktopWindowTest, WithoutTheDesktopLibrariesTheRunGoesOnInTheTerminal) {
    addProduct("start.sh");
    startService();
    // A broken copy of the toolkit's library found first, as on a machine where it is missing
    // or damaged: the windows cannot be loaded although a display is there.
    const fs::path libraries = root_ / "broken-libraries";
    fs::create_directories(libraries);
    writeFile(libraries / "libgtk-3.so.0", "not a library");
    OwnedProcess& program = start(stampedCopy(service_->baseUrl()), {"--yes"},
                                  {{"LD_LIBRARY_PATH", libraries.string()}});
    ASSERT_TRUE(program.waitForExit(60s)) << explain();
    EXPECT_EQ(program.exitCode(), 0) << explain();
    EXPECT_NE(programOutput().find("Download complete."), std::string::npos) << explain();
    // The start program runs on its own, after the downloader may have ended.
    EXPECT_TRUE(eventually([&] { return markers() == "start \n"; })) << markers();
}

TEST_F(DesktopWindowTest, JapaneseTextsAndADoubleScaledDesktop) {
    // Without a stamped reference id the dialog shows its error state at once and stays.
    const EnvironmentChanges japanese{{"LANG", "ja_JP.UTF-8"}, {"LANGUAGE", "ja"}};
    std::wstring expectedTitle;
    {
        EnvOverride env;
        env.set("LANG", "ja_JP.UTF-8").set("LANGUAGE", "ja");
        expectedTitle = common::cloud::loadText(common::cloud::IDS_TITLE);
    }
    ASSERT_NE(expectedTitle, L"Zelto - Downloading Software");

    Box plain;
    {
        OwnedProcess& program = start(BOOTSTRAP_PATH, {}, japanese);
        const WindowId window = waitForWindow(common::cloud::wideToUtf8(expectedTitle));
        EXPECT_EQ(x_.windowName(window), common::cloud::wideToUtf8(expectedTitle));
        // The bar is empty (in its error state): only its track shows.
        ASSERT_TRUE(shots_.eventuallyShows(window, "japanese", [](const Image& image) {
            return hasColour(image, gui::kBarTrack);
        })) << explain();
        plain = x_.windowGeometry(window);
        x_.key(window, "Escape");
        ASSERT_TRUE(program.waitForExit(30s)) << explain();
    }

    EnvironmentChanges scaled = japanese;
    scaled["GDK_SCALE"] = "2";
    OwnedProcess& program = start(BOOTSTRAP_PATH, {}, scaled);
    const WindowId window = waitForWindow(common::cloud::wideToUtf8(expectedTitle));
    ASSERT_TRUE(shots_.eventuallyShows(window, "japanese-scaled", [](const Image& image) {
        return hasColour(image, gui::kBarTrack);
    })) << explain();
    const Box doubled = x_.windowGeometry(window);
    EXPECT_NEAR(doubled.width, 2 * plain.width, plain.width / 10);
    EXPECT_NEAR(doubled.height, 2 * plain.height, plain.height / 10);
    x_.key(window, "Escape");
    ASSERT_TRUE(program.waitForExit(30s)) << explain();
}

}  // namespace
}  // namespace quorin::test
