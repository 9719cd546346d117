// bootstrap.exe's windows under Wine on a real X server (Xvfb with openbox), driven with the
// keyboard and the mouse as a user would: the reference service (or an address where nothing
// listens) at https://localhost, a large file from the scripted server that sends it slowly, so
// that the test can pause and resume, and small Windows programs standing for the product's
// programs. The behaviours are the Linux program's (dialog_behaviours.h); here is the fixture
// that runs them against the Windows dialogs.
//
// Checks on what the windows show go by the bar's colours (app/gui/bar_colours.h), which do not
// depend on fonts, and by the windows' titles; every screenshot is kept in the test's build
// folder (test-artifacts/) for a person to look at.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/dialog_behaviours.h"
#include "tests/app/slow_file.h"
#include "tests/app/window_shots.h"
#include "tests/app/wine_product.h"
#include "tests/http/test_https_server.h"
#include "tests/service/service_process.h"
#include "tests/support/zip/archive_builder.h"
#include "tests/test_util/owned_process.h"
#include "tests/test_util/recording_opener.h"
#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"
#include "tests/test_util/wine_session.h"
#include "tests/test_util/x_session.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Wine starts its desktop and the program's window in a few seconds, more on a busy machine.
constexpr auto kWindowTimeout = 90s;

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
        // The prefix is shared by the tests: each starts with no delivery and no download.
        fs::remove_all(wine_->desktop());
        fs::create_directories(wine_->desktop());
        fs::remove_all(downloadFolder());
    }
    void TearDown() override {
        process_.reset();
        wine_.reset();
    }

    std::string serviceUrl() {
        service_ = product_.startService();
        return service_->baseUrl();
    }
    fs::path stampedCopy(const std::string& baseUrl, const std::vector<std::string>& more) {
        return product_.stampedCopy(STAMP_TOOL_PATH, BOOTSTRAP_EXE_PATH, baseUrl,
                                    TestCa::shared().caFile(), more);
    }
    fs::path unstampedProgram() const { return BOOTSTRAP_EXE_PATH; }

    // The installer archive, whose autorun.inf starts `open` (start.exe leaves a marker).
    void addInstaller(const std::string& open) {
        ArchiveBuilder(data_ / "SET1/setup.zip")
            .add("autorun.inf", "[autorun]\r\nOPEN=" + open + "\r\n")
            .add("start.exe", readFile(MARKER_PROGRAM_PATH));
        writeFile(data_ / "SET1/readme.txt", "read me");
    }
    void addProduct(const std::string& arguments) {
        addInstaller(arguments.empty() ? "start.exe" : "start.exe " + arguments);
    }
    void addProductStartingNothing() { addInstaller("not-there.exe"); }
    void addSlowFile() {
        slow_.emplace();
        writeFile(data_ / "SET1.overrides.json", SlowFile::overrides(byName(slow_->url())));
    }

    // Starts the Windows `program` on the display, in the working folder, as a double-click
    // would: no console, no arguments unless given.
    OwnedProcess& start(const fs::path& program, const std::vector<std::string>& arguments,
                        const std::string& lang) {
        std::vector<std::string> command{"WINEPREFIX=" + wine_->prefix().string(),
                                         "WINEDEBUG=-all",
                                         "WINEDLLOVERRIDES=mscoree,mshtml=",
                                         "DISPLAY=" + x_.display(),
                                         "LANG=" + lang,
                                         "PATH=" + opener_.searchPath(),
                                         "QUORIN_TEST_MARKERS=" + windowsPath(root_ / "markers"),
                                         "wine",
                                         program.string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const fs::path previous = fs::current_path();
        fs::current_path(work_);
        process_.reset();
        process_.emplace("/usr/bin/env", command, EnvironmentChanges{}, root_ / "program.out");
        fs::current_path(previous);
        return *process_;
    }
    std::string explain() const {
        const fs::path out = root_ / "program.out";
        return "\nprogram output:\n" + (fs::exists(out) ? readFile(out) : "") + "\nlog:\n" +
               product_.programLog() + "\nwindows:\n" + x_.windowTree();
    }

    WindowId waitForWindow(const std::string& name) {
        const std::optional<WindowId> window = x_.waitForWindow(name, kWindowTimeout);
        if (!window) {
            ADD_FAILURE() << "no window \"" << name << "\"" << explain();
            throw std::runtime_error("no window");
        }
        return *window;
    }

    // The marker program writes its own file name, then its arguments.
    std::vector<std::string> startedPrograms() const {
        std::vector<std::string> lines;
        if (fs::exists(root_ / "markers")) {
            std::istringstream markers(readFile(root_ / "markers"));
            for (std::string line; std::getline(markers, line);) {
                const std::size_t extension = line.find(".exe");
                lines.push_back(extension == std::string::npos ? line : line.erase(extension, 4));
            }
        }
        return lines;
    }
    std::vector<fs::path> installerFolders() const {
        std::vector<fs::path> folders;
        for (const auto& entry : fs::directory_iterator(wine_->desktop())) {
            folders.push_back(entry.path());
        }
        return folders;
    }
    fs::path downloadFolder() const { return wine_->localAppData() / "Temp/quorin_dlSET1"; }
    std::string opened() const { return opener_.opened(); }
    // Wine's Explorer shows it in a window named after it.
    bool folderShown(const fs::path& folder) const {
        return x_.waitForWindow(folder.filename().string(), kWindowTimeout).has_value();
    }
    std::string savedSettings() const { return readFile(work_ / "cloud.ini"); }

    TempDir root_;
    XSession x_;
    const WindowShots shots_{x_, "windows-"};
    std::unique_ptr<WineSession> wine_;
    fs::path work_ = root_ / "work";
    fs::path data_ = root_ / "data";
    RecordingOpener opener_{root_ / "xdg-bin"};
    WineProduct product_{root_.path(), data_};
    std::unique_ptr<ServiceProcess> service_;
    std::optional<SlowFile> slow_;
    std::optional<OwnedProcess> process_;
};

struct FrontEndName {
    template <typename FrontEnd>
    static std::string GetName(int) {
        return "Win32";
    }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Windows, DialogBehaviours, WindowsWindowTest, FrontEndName);

}  // namespace
}  // namespace quorin::test
