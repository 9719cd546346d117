// The stamped program's windows on a real X server (Xvfb with openbox), driven as a user would
// with xdotool: the reference service lists the product, and a large file whose URL points at the
// scripted server, which sends it slowly, gives the test time to act while it downloads. The
// behaviours both front ends share are in dialog_behaviours.h; here is the fixture that runs
// them against the GTK windows, and what only the Linux program does.
//
// Checks on what the window shows go by the bar's colours (app/gui/bar_colours.h), which do not
// depend on fonts; every screenshot is kept in the test's build folder (test-artifacts/) for a
// person to look at.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/gui/bar_colours.h"
#include "tests/app/dialog_behaviours.h"
#include "tests/app/slow_file.h"
#include "tests/app/window_shots.h"
#include "tests/http/test_https_server.h"
#include "tests/service/service_process.h"
#include "tests/support/zip/archive_builder.h"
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

class DesktopWindowTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(work_);
        fs::create_directories(data_ / "SET1");
        writeFile(root_ / "password", kPassword + "\n");
    }

    std::string serviceUrl() {
        service_ = ServiceProcess::forFileSets(root_.path(), data_);
        return service_->baseUrl();
    }

    // A stamped copy trusting the service's CA and the scripted server's, logging at INFO.
    fs::path stampedCopy(const std::string& baseUrl, const std::vector<std::string>& more) {
        std::vector<std::string> options{"--refid", "SET1", "--base-url", baseUrl,
                                         "--password-file", (root_ / "password").string()};
        options.insert(options.end(), more.begin(), more.end());
        std::string roots = readFile(TestCa::shared().caFile());
        if (fs::exists(root_ / "ca.pem")) {
            roots += readFile(root_ / "ca.pem");
        }
        return stampedProgram(STAMP_TOOL_PATH, BOOTSTRAP_PATH, root_ / "program", options, roots);
    }
    fs::path unstampedProgram() const { return BOOTSTRAP_PATH; }
    std::string programLog() const {
        const fs::path log = root_ / "program/cloud.log";
        return fs::exists(log) ? readFile(log) : "";
    }

    // The installer archive: autorun.inf naming `open`, and start.sh, which leaves a marker.
    void addInstaller(const std::string& open) {
        EntryOptions executable;
        executable.unixMode = 0100755;
        ArchiveBuilder(data_ / "SET1/setup.zip")
            .add("autorun.inf", "[autorun]\nOPEN=" + open + "\n")
            .add("start.sh", "#!/bin/sh\necho \"start $*\" >> '" + (root_ / "markers").string() + "'\n",
                 executable);
        writeFile(data_ / "SET1/readme.txt", "read me");
    }
    void addProduct(const std::string& arguments) {
        addInstaller(arguments.empty() ? "start.sh" : "start.sh " + arguments);
    }
    void addProductStartingNothing() { addInstaller("not-there.sh"); }
    void addSlowFile() {
        slow_.emplace();
        writeFile(data_ / "SET1.overrides.json", SlowFile::overrides(slow_->url()));
    }

    // Starts `program` on the display in the working folder, with `extra` in its environment.
    OwnedProcess& startWith(const fs::path& program, const std::vector<std::string>& arguments,
                            const EnvironmentChanges& extra) {
        EnvironmentChanges changes = x_.environment();
        changes.insert(extra.begin(), extra.end());
        const WorkingDirectory inWork(work_);
        process_.reset();
        process_.emplace(program, arguments, changes, root_ / "program.out");
        return *process_;
    }
    OwnedProcess& start(const fs::path& program, const std::vector<std::string>& arguments,
                        const std::string& lang) {
        return startWith(program, arguments, {{"LANG", lang}, {"LANGUAGE", lang.substr(0, 2)}});
    }
    std::string programOutput() const {
        return fs::exists(root_ / "program.out") ? readFile(root_ / "program.out") : "";
    }
    std::string explain() const {
        return "\nprogram output:\n" + programOutput() + "\nlog:\n" + programLog() + "\nX:\n" +
               x_.serverOutput() + "\nwindows:\n" + x_.windowTree();
    }

    WindowId waitForWindow(const std::string& name) {
        const std::optional<WindowId> window = x_.waitForWindow(name, 60s);
        if (!window) {
            ADD_FAILURE() << "no window \"" << name << "\"" << explain();
            throw std::runtime_error("no window");
        }
        return *window;
    }

    // start.sh writes "start ARGUMENTS" with a blank before the arguments, also when there are
    // none.
    std::vector<std::string> startedPrograms() const {
        std::vector<std::string> lines;
        if (fs::exists(root_ / "markers")) {
            std::istringstream markers(readFile(root_ / "markers"));
            for (std::string line; std::getline(markers, line);) {
                lines.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
            }
        }
        return lines;
    }
    std::vector<fs::path> installerFolders() const { return user_.installerFolders(); }
    fs::path downloadFolder() const { return user_.downloadFolder("SET1"); }
    std::string opened() const { return user_.opened(); }
    bool folderShown(const fs::path& folder) const {
        return eventually([&] { return user_.opened().find(folder.string()) != std::string::npos; });
    }
    std::string savedSettings() const { return readFile(work_ / "cloud.ini"); }

    TempDir root_;
    TestUser user_{root_ / "home"};
    XSession x_;
    const WindowShots shots_{x_, ""};
    fs::path work_ = root_ / "work";
    fs::path data_ = root_ / "data";
    std::unique_ptr<ServiceProcess> service_;
    std::optional<SlowFile> slow_;
    std::optional<OwnedProcess> process_;
};

struct FrontEndName {
    template <typename FrontEnd>
    static std::string GetName(int) {
        return "Gtk";
    }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Linux, DialogBehaviours, DesktopWindowTest, FrontEndName);

TEST_F(DesktopWindowTest, WithoutTheDesktopLibrariesTheRunGoesOnInTheTerminal) {
    addProduct("");
    const std::string url = serviceUrl();
    // A broken copy of the toolkit's library found first, as on a machine where it is missing
    // or damaged: the windows cannot be loaded although a display is there.
    const fs::path libraries = root_ / "broken-libraries";
    fs::create_directories(libraries);
    writeFile(libraries / "libgtk-3.so.0", "not a library");
    OwnedProcess& program = startWith(stampedCopy(url, {}), {"--yes"},
                                      {{"LD_LIBRARY_PATH", libraries.string()}});
    ASSERT_TRUE(program.waitForExit(60s)) << explain();
    EXPECT_EQ(program.exitCode(), 0) << explain();
    EXPECT_NE(programOutput().find("Download complete."), std::string::npos) << explain();
    // The start program runs on its own, after the downloader may have ended.
    EXPECT_TRUE(eventually([&] { return startedPrograms() == std::vector<std::string>{"start"}; }))
        << explain();
}

TEST_F(DesktopWindowTest, ADoubleScaledDesktopDoublesTheWindow) {
    // Without a stamped reference id the dialog shows its error state at once and stays: only
    // the bar's track shows.
    const std::string title = textIn("ja_JP.UTF-8", common::cloud::IDS_TITLE);
    const EnvironmentChanges japanese{{"LANG", "ja_JP.UTF-8"}, {"LANGUAGE", "ja"}};
    Box plain;
    {
        OwnedProcess& program = startWith(BOOTSTRAP_PATH, {}, japanese);
        const WindowId window = waitForWindow(title);
        ASSERT_TRUE(shots_.eventuallyShows(window, "plain", [](const Image& image) {
            return hasColour(image, gui::kBarTrack);
        })) << explain();
        plain = x_.windowGeometry(window);
        x_.key(window, "Escape");
        ASSERT_TRUE(program.waitForExit(30s)) << explain();
    }

    EnvironmentChanges scaled = japanese;
    scaled["GDK_SCALE"] = "2";
    OwnedProcess& program = startWith(BOOTSTRAP_PATH, {}, scaled);
    const WindowId window = waitForWindow(title);
    ASSERT_TRUE(shots_.eventuallyShows(window, "scaled", [](const Image& image) {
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
