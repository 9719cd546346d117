// bootstrap.exe's windows under Wine on a real X server (Xvfb with openbox), driven with the
// keyboard as a user would: the reference service (or an address where nothing listens) at
// https://localhost, a large file from the scripted server that sends it slowly, so that the test
// can pause and resume, and small Windows programs standing for the product's programs.
//
// Checks on what the windows show go by the bar's colours (app/gui/bar_colours.h), which do not
// depend on fonts, and by the windows' titles; every screenshot is kept in the test's build
// folder (test-artifacts/) for a person to look at.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/gui/bar_colours.h"
#include "support/localized_texts.h"
#include "support/text_encoding.h"
#include "tests/app/wine_product.h"
#include "tests/app/window_shots.h"
#include "tests/http/test_https_server.h"
#include "tests/service/service_process.h"
#include "tests/support/md5_text.h"
#include "tests/support/zip/archive_builder.h"
#include "tests/test_util/env_override.h"
#include "tests/test_util/eventually.h"
#include "tests/test_util/owned_process.h"
#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"
#include "tests/test_util/wine_session.h"
#include "tests/test_util/x_session.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace gui = common::cloud::gui;

constexpr std::uint64_t kSlowFileSize = 6 * 1024 * 1024;
constexpr std::uint64_t kSlowRate = 1024 * 1024;
// Wine starts its desktop and the program's window in a few seconds, more on a busy machine.
constexpr auto kWindowTimeout = 90s;

// The text of `id` as a program running under LANG=`lang` shows it.
std::string textIn(const std::string& lang, int id) {
    EnvOverride env;
    env.set("LANG", lang).set("LANGUAGE", lang.substr(0, 2));
    return common::cloud::wideToUtf8(common::cloud::loadText(id));
}

class WindowsWindowTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(work_);
        fs::create_directories(data_ / "SET1");
        try {
            wine_ = std::make_unique<WineSession>(WINE_WINDOW_TEST_PREFIX, x_.display());
        } catch (const std::exception& error) {
            FAIL() << error.what();
        }
        fs::remove_all(wine_->desktop());
        fs::create_directories(wine_->desktop());
        fs::remove_all(wine_->localAppData() / "Temp/quorin_dlSET1");
    }
    void TearDown() override {
        process_.reset();
        wine_.reset();
    }

    void startService() { service_ = product_.startService(); }
    fs::path stampedCopy(const std::string& baseUrl, const std::vector<std::string>& more = {}) {
        return product_.stampedCopy(STAMP_TOOL_PATH, BOOTSTRAP_EXE_PATH, baseUrl,
                                    TestCa::shared().caFile(), more);
    }
    std::string programLog() const { return product_.programLog(); }

    // The installer archive, whose autorun.inf starts `open` (start.exe leaves a marker).
    void addProduct(const std::string& open) {
        const std::string marker = readFile(MARKER_PROGRAM_PATH);
        ArchiveBuilder(data_ / "SET1/setup.zip")
            .add("autorun.inf", "[autorun]\r\nOPEN=" + open + "\r\n")
            .add("start.exe", marker);
        writeFile(data_ / "SET1/readme.txt", "read me");
    }
    // Lists "big.bin" at the scripted server, which sends it at kSlowRate.
    void addSlowFile() {
        slowServer_.emplace(Routes{{"/big.bin", Route{.bodySize = kSlowFileSize,
                                                      .bytesPerSecond = kSlowRate}}});
        const std::string md5 = md5Hex(generatedBytes(0, kSlowFileSize));
        writeFile(data_ / "SET1.overrides.json",
                  R"({"big.bin": {"url": ")" + byName(slowServer_->url("/big.bin")) +
                      R"(", "md5": ")" + md5 + R"(", "length": )" + std::to_string(kSlowFileSize) +
                      "}}");
    }

    // Starts the Windows `program` on the display, in the working folder, as a double-click
    // would: no console, no arguments unless given.
    OwnedProcess& start(const fs::path& program, const std::vector<std::string>& arguments = {},
                        const std::string& lang = "en_US.UTF-8") {
        std::vector<std::string> command{"WINEPREFIX=" + wine_->prefix().string(),
                                         "WINEDEBUG=-all",
                                         "WINEDLLOVERRIDES=mscoree,mshtml=",
                                         "DISPLAY=" + x_.display(),
                                         "LANG=" + lang,
                                         "QUORIN_TEST_MARKERS=" + windowsPath(root_ / "markers"),
                                         "wine",
                                         program.string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const fs::path previous = fs::current_path();
        fs::current_path(work_);
        process_.emplace("/usr/bin/env", command, EnvironmentChanges{}, root_ / "program.out");
        fs::current_path(previous);
        return *process_;
    }
    std::string explain() const {
        const fs::path out = root_ / "program.out";
        return "\nprogram output:\n" + (fs::exists(out) ? readFile(out) : "") + "\nlog:\n" +
               programLog() + "\nwindows:\n" + x_.windowTree();
    }

    WindowId waitForWindow(const std::string& name) {
        const std::optional<WindowId> window = x_.waitForWindow(name, kWindowTimeout);
        if (!window) {
            ADD_FAILURE() << "no window \"" << name << "\"" << explain();
            throw std::runtime_error("no window");
        }
        return *window;
    }
    std::string markers() const {
        return fs::exists(root_ / "markers") ? readFile(root_ / "markers") : "";
    }
    std::vector<fs::path> installerFolders() const {
        std::vector<fs::path> folders;
        for (const auto& entry : fs::directory_iterator(wine_->desktop())) {
            folders.push_back(entry.path());
        }
        return folders;
    }

    TempDir root_;
    XSession x_;
    const WindowShots shots_{x_, "windows-"};
    std::unique_ptr<WineSession> wine_;
    fs::path work_ = root_ / "work";
    fs::path data_ = root_ / "data";
    WineProduct product_{root_.path(), data_};
    std::unique_ptr<ServiceProcess> service_;
    std::optional<TestHttpsServer> slowServer_;
    std::optional<OwnedProcess> process_;
};

TEST_F(WindowsWindowTest, DownloadPauseResumeAndTheQuestionAnsweredWithTheKeyboard) {
    addProduct("start.exe --from-window");
    addSlowFile();
    startService();
    OwnedProcess& program = start(stampedCopy(service_->baseUrl()));
    const WindowId window = waitForWindow(kTitle);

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

    // Enter presses the action button, Pause: the bar turns yellow and stays so.
    x_.key(window, "Return");
    ASSERT_TRUE(shots_.eventuallyShows(window, "paused", [](const Image& image) {
        return hasColour(image, gui::kBarPaused) && !hasColour(image, gui::kBarNormal);
    })) << explain();
    const std::size_t requestsWhilePaused = slowServer_->requests().size();

    // Enter again, Resume: a new request picks the file up where the partial file ends.
    x_.key(window, "Return");
    ASSERT_TRUE(slowServer_->waitForRequests(requestsWhilePaused + 1)) << explain();
    ASSERT_TRUE(shots_.eventuallyShows(window, "resumed", [](const Image& image) {
        return hasColour(image, gui::kBarNormal) && !hasColour(image, gui::kBarPaused);
    })) << explain();
    std::vector<std::string> ranges;
    for (const RecordedRequest& request : slowServer_->requests()) {
        if (auto range = request.header("Range")) {
            ranges.push_back(*range);
        }
    }
    ASSERT_EQ(ranges.size(), 1u) << explain();
    EXPECT_NE(ranges[0], "bytes=0-");
    EXPECT_EQ(ranges[0].rfind("bytes=", 0), 0u);

    // The question, a message box above the dialog, answered Yes with Enter: the start program
    // runs and the dialog closes by itself.
    const WindowId question = waitForWindow(kQuestionCaption);
    shots_.rootShot("question");
    x_.key(question, "Return");
    EXPECT_TRUE(eventually([&] { return markers().find("start.exe --from-window\n") !=
                                        std::string::npos; }))
        << markers() << explain();
    ASSERT_TRUE(program.waitForExit(60s)) << explain();
    EXPECT_EQ(program.exitCode(), 0) << explain();
    ASSERT_EQ(installerFolders().size(), 1u);
    EXPECT_EQ(fs::file_size(installerFolders()[0] / "big.bin"), kSlowFileSize);
}

TEST_F(WindowsWindowTest, ExitWhileDownloadingEndsTheProgram) {
    addProduct("start.exe");
    addSlowFile();
    startService();
    OwnedProcess& program = start(stampedCopy(service_->baseUrl()));
    const WindowId window = waitForWindow(kTitle);
    ASSERT_TRUE(shots_.eventuallyShows(window, "downloading", [](const Image& image) {
        return hasColour(image, gui::kBarNormal);
    })) << explain();
    // Escape is Exit: the program ends well before the file could have arrived.
    x_.key(window, "Escape");
    ASSERT_TRUE(program.waitForExit(20s)) << explain();
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_TRUE(installerFolders().empty());
    EXPECT_EQ(markers(), "");
}

TEST_F(WindowsWindowTest, AnUnreachableServiceOpensTheProxyDialogWhoseProxyIsSavedAndUsed) {
    const TinyProxy proxy;
    OwnedProcess& program = start(stampedCopy(
        "https://127.0.0.1:1", {"--proxy-help-address", "https://zelto.example/proxy"}));
    WindowId dialog = waitForWindow(kProxyCaption);
    shots_.framedShot(dialog, "proxy");
    // The help address is the one text in blue.
    const std::size_t blue = shots_.shot(dialog, "proxy-inside").countPixels([](const Rgb& pixel) {
        return pixel.b > 200 && pixel.r < 90 && pixel.g < 90;
    });
    EXPECT_GT(blue, 50u);

    // Typing ticks the box, Enter is OK: both keys saved, and the new run goes through the proxy
    // and fails again.
    x_.type(dialog, proxy.address());
    x_.key(dialog, "Return");
    ASSERT_TRUE(x_.windowGone(dialog, 30s)) << explain();
    EXPECT_EQ(readFile(work_ / "cloud.ini"), "enable_proxy = true\nproxy = " + proxy.address() + "\n");
    dialog = waitForWindow(kProxyCaption);
    EXPECT_TRUE(proxy.sawConnect("localhost:1")) << proxy.log() << explain();

    // Escape is Cancel and saves nothing more, also after more typing; then Escape on the
    // progress dialog is Exit.
    x_.type(dialog, "more");
    x_.key(dialog, "Escape");
    ASSERT_TRUE(x_.windowGone(dialog, 30s)) << explain();
    EXPECT_EQ(readFile(work_ / "cloud.ini"), "enable_proxy = true\nproxy = " + proxy.address() + "\n");
    const WindowId window = waitForWindow(kTitle);
    x_.key(window, "Escape");
    ASSERT_TRUE(program.waitForExit(30s)) << explain();
    EXPECT_EQ(program.exitCode(), 1);
}

// A failure in the user's language: the red bar, the title in that language, the reason in the
// selectable field, and Enter pressing the one button left, Exit.
TEST_F(WindowsWindowTest, AnErrorShowsItsReasonInTheUsersLanguage) {
    addProduct("not-there.exe");
    startService();
    const fs::path copy = stampedCopy(service_->baseUrl());
    for (const std::string lang : {"en_US.UTF-8", "de_DE.UTF-8"}) {
        SCOPED_TRACE(lang);
        fs::remove_all(wine_->desktop());
        fs::create_directories(wine_->desktop());
        OwnedProcess& program = start(copy, {"--yes"}, lang);
        const std::string title = textIn(lang, common::cloud::IDS_TITLE);
        const WindowId window = waitForWindow(title);
        ASSERT_TRUE(shots_.eventuallyShows(window, "error-" + lang.substr(0, 2), [](const Image& image) {
            return hasColour(image, gui::kBarError) && !hasColour(image, gui::kBarNormal);
        })) << explain();
        shots_.framedShot(window, "error-framed-" + lang.substr(0, 2));
        EXPECT_TRUE(program.running());
        // The installer folder opens in the file manager (Wine's Explorer), so that the user can
        // start the installer by hand; its window takes the focus when it comes, so the keys
        // go to the dialog only after that.
        const std::vector<fs::path> delivered = installerFolders();
        ASSERT_EQ(delivered.size(), 1u) << explain();
        ASSERT_TRUE(x_.waitForWindow(delivered[0].filename().string(), kWindowTimeout))
            << explain();
        x_.key(window, "Return");
        ASSERT_TRUE(program.waitForExit(30s)) << explain();
        EXPECT_EQ(program.exitCode(), 1);
        EXPECT_NE(programLog().find("not-there.exe"), std::string::npos) << programLog();
    }
    EXPECT_EQ(markers(), "");
}

TEST_F(WindowsWindowTest, JapaneseTexts) {
    // Without a stamped reference id the dialog shows its error state at once and stays.
    const std::string title = textIn("ja_JP.UTF-8", common::cloud::IDS_TITLE);
    ASSERT_NE(title, kTitle);
    OwnedProcess& program = start(BOOTSTRAP_EXE_PATH, {}, "ja_JP.UTF-8");
    const WindowId window = waitForWindow(title);
    ASSERT_TRUE(shots_.eventuallyShows(window, "japanese", [](const Image& image) {
        return hasColour(image, gui::kBarTrack);
    })) << explain();
    shots_.framedShot(window, "japanese-framed");
    x_.key(window, "Escape");
    ASSERT_TRUE(program.waitForExit(30s)) << explain();
    EXPECT_EQ(program.exitCode(), 1);
}

}  // namespace
}  // namespace quorin::test
