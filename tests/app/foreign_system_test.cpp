// The stamped program on a distribution it was not built on: a Debian 13 root that holds a
// minimal system, GTK 3 and a font (scripts/make-debian13-root), entered with chroot in a mount
// namespace of the test's own, as a customer with a home of their own.
//
// Many tests share the root, so none may change it: it is mounted read-only, and the program's
// folder, the customer's home, /tmp and the account files are the test's own folders mounted
// over it. Every mount dies with the namespace, whatever happens to the run.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/gui/bar_colours.h"
#include "tests/http/test_https_server.h"
#include "tests/service/service_process.h"
#include "tests/support/md5_text.h"
#include "tests/support/zip/archive_builder.h"
#include "tests/test_util/elf_file.h"
#include "tests/test_util/eventually.h"
#include "tests/test_util/owned_process.h"
#include "tests/test_util/run_program.h"
#include "tests/test_util/stamped_program.h"
#include "tests/test_util/temp_dir.h"
#include "tests/test_util/x_session.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace gui = common::cloud::gui;

const fs::path kRoot = DEBIAN13_ROOT;
const std::string kPassword = "Hn4Vb8Qe2Rt6Yu1Io5Pa9Sd3Fg7Jk0Lz4Xc8Mb2W";
const std::string kTitle = "Zelto - Downloading Software";
// The customer's account inside the root, as a desktop installer makes the first one.
constexpr uid_t kCustomer = 1000;
// Long enough to photograph the window while it downloads, short enough for a test.
constexpr std::uint64_t kSlowFileSize = 6 * 1024 * 1024;
constexpr std::uint64_t kSlowRate = 1024 * 1024;

// Why the root cannot be used, or empty when it can.
std::string whyNoRoot() {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare") || !fs::exists("/usr/sbin/chroot")) {
        return "a root of its own needs root, unshare and chroot";
    }
    // Written last by the script: without it, the folder is what an interrupted run left.
    if (fs::exists(kRoot / ".quorin-root-complete")) {
        return "";
    }
    const fs::path unavailable = kRoot.string() + ".unavailable";
    if (fs::exists(unavailable)) {
        std::string reason = readFile(unavailable);
        reason.erase(reason.find_last_not_of('\n') + 1);
        return "no Debian 13 root: " + reason;
    }
    return "no Debian 13 root: scripts/make-debian13-root makes one";
}

// Where the root's loader looks (Debian's /lib folders are links to these).
const char* const kLibraryFolders[] = {"usr/lib/x86_64-linux-gnu", "usr/lib64", "usr/lib"};

// The libraries among `needs` that the root has nowhere its loader looks.
std::vector<std::string> missingFromRoot(const ElfNeeds& needs) {
    std::vector<std::string> missing;
    for (const std::string& library : needs.libraries) {
        const bool found =
            std::any_of(std::begin(kLibraryFolders), std::end(kLibraryFolders),
                        [&](const char* folder) { return fs::exists(kRoot / folder / library); });
        if (!found) {
            missing.push_back(library);
        }
    }
    return missing;
}

// Mounts the root and the test's folders over it, then runs the rest of the command line in it
// as the customer. Arguments: the mount point, the root, then the folders that become
// /opt/zelto, /home/customer and /usr/local/bin, and the folder with the account files. The
// kernel forgets the parent-death signal when the user changes, so setpriv asks for it again:
// the program must not outlive a test that dies.
const std::string kEnterRoot = R"(set -e
system=$0 shared=$1 program=$2 home=$3 bin=$4 accounts=$5
shift 5
mount --bind "$shared" "$system"
mount -o remount,bind,ro "$system"
mount --bind /proc "$system/proc"
mount --rbind /dev "$system/dev"
mount -t tmpfs -o mode=1777 tmpfs "$system/tmp"
if [ -d /tmp/.X11-unix ]; then
  mkdir "$system/tmp/.X11-unix"
  mount --bind /tmp/.X11-unix "$system/tmp/.X11-unix"
fi
mount -t tmpfs -o mode=0755 tmpfs "$system/home"
mkdir "$system/home/customer"
mount --bind "$home" "$system/home/customer"
mount -t tmpfs -o mode=0755 tmpfs "$system/opt"
mkdir "$system/opt/zelto"
mount --bind "$program" "$system/opt/zelto"
mount --bind "$bin" "$system/usr/local/bin"
mount --bind "$accounts/passwd" "$system/etc/passwd"
mount --bind "$accounts/group" "$system/etc/group"
exec /usr/sbin/chroot "$system" /usr/bin/setpriv --reuid=1000 --regid=1000 --init-groups \
  --pdeathsig=TERM "$@"
)";

class ForeignSystemTest : public testing::Test {
protected:
    void SetUp() override {
        const std::string why = whyNoRoot();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        for (const fs::path& folder : {system_, program_, home_, bin_, accounts_, data_ / "SET1"}) {
            fs::create_directories(folder);
        }
        writeFile(root_ / "password", kPassword + "\n");
        writeFile(accounts_ / "passwd",
                  readFile(kRoot / "etc/passwd") +
                      "customer:x:1000:1000:Customer,,,:/home/customer:/bin/bash\n");
        writeFile(accounts_ / "group", readFile(kRoot / "etc/group") + "customer:x:1000:\n");
        // What the desktop's xdg-open was asked to show.
        writeFile(bin_ / "xdg-open",
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" >> /home/customer/.opened\n");
        fs::permissions(bin_ / "xdg-open", fs::perms::owner_all | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read |
                                               fs::perms::others_exec);
        // The customer writes the log beside the program, and everything else at home.
        for (const fs::path& folder : {program_, home_}) {
            ASSERT_EQ(::chown(folder.c_str(), kCustomer, kCustomer), 0);
        }
    }
    void TearDown() override {
        if (!IsSkipped()) {
            // The places a mount that went wrong would have written to.
            for (const char* folder : {"home", "opt", "tmp"}) {
                EXPECT_TRUE(fs::is_empty(kRoot / folder)) << kRoot / folder << " was written to";
            }
        }
    }

    void startService() {
        service_ = ServiceProcess::forFileSets(root_.path(), data_);
    }
    // The stamped copy, trusting the service's CA and the scripted server's.
    void stampCopy() {
        stampedProgram(STAMP_TOOL_PATH, BOOTSTRAP_PATH, program_,
                       {"--refid", "SET1", "--base-url", service_->baseUrl(), "--password-file",
                        (root_ / "password").string()},
                       readFile(root_ / "ca.pem") + readFile(TestCa::shared().caFile()));
    }

    // An installer archive whose post-download program says who ran it, an archive to unpack
    // into a folder, and a readme.
    void addProduct() {
        EntryOptions executable;
        executable.unixMode = 0100755;
        ArchiveBuilder(data_ / "SET1/setup.zip")
            .add("autorun.inf", "[autorun]\nOPEN=start.sh\n")
            .add("start.sh", "#!/bin/sh\necho \"start $*\" >> /home/customer/markers\n", executable)
            .add("install/postdownload.exe",
                 "#!/bin/sh\necho \"post $(id -un)\" >> /home/customer/markers\n", executable);
        ArchiveBuilder(data_ / "SET1/program#data#content.zip")
            .add("zelto.dat", sampleContent(300000))
            .add("docs/manual.txt", "manual");
        writeFile(data_ / "SET1/readme.txt", "read me");
    }
    // Lists "big.bin" at the scripted server, which sends it at kSlowRate.
    void addSlowFile() {
        slowServer_.emplace(
            Routes{{"/big.bin", Route{.bodySize = kSlowFileSize, .bytesPerSecond = kSlowRate}}});
        const std::string md5 = md5Hex(generatedBytes(0, kSlowFileSize));
        writeFile(data_ / "SET1.overrides.json",
                  R"({"big.bin": {"url": ")" + slowServer_->url("/big.bin") + R"(", "md5": ")" +
                      md5 + R"(", "length": )" + std::to_string(kSlowFileSize) + "}}");
    }

    // unshare's arguments that run the stamped copy in the root with `arguments`, in the
    // customer's home, with what a desktop session sets (and DISPLAY when `display` is given).
    std::vector<std::string> inRoot(const std::vector<std::string>& arguments,
                                    const std::string& display = "") const {
        std::vector<std::string> line{"-m", "--", "/bin/sh", "-c", kEnterRoot, system_.string(),
                                      kRoot.string(), program_.string(), home_.string(),
                                      bin_.string(), accounts_.string()};
        for (const char* part : {"/usr/bin/env", "-i", "-C", "/home/customer",
                                 "HOME=/home/customer", "USER=customer", "LOGNAME=customer",
                                 "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"}) {
            line.push_back(part);
        }
        if (!display.empty()) {
            line.push_back("DISPLAY=" + display);
        }
        line.push_back("/opt/zelto/bootstrap");
        line.insert(line.end(), arguments.begin(), arguments.end());
        return line;
    }

    std::vector<fs::path> installerFolders() const {
        std::vector<fs::path> found;
        if (fs::exists(home_ / "Desktop")) {
            for (const auto& entry : fs::directory_iterator(home_ / "Desktop")) {
                found.push_back(entry.path());
            }
        }
        return found;
    }
    std::string homeFile(const std::string& name) const {
        return fs::exists(home_ / name) ? readFile(home_ / name) : "";
    }
    std::string explain() const {
        const auto text = [](const fs::path& file) {
            return fs::exists(file) ? readFile(file) : std::string();
        };
        return "\nprogram output:\n" + text(root_ / "program.out") + "\nlog:\n" +
               text(program_ / "cloud.log");
    }
    static std::string testName() {
        return testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    TempDir root_;
    fs::path system_ = root_ / "system";
    fs::path program_ = root_ / "program";
    fs::path home_ = root_ / "home";
    fs::path bin_ = root_ / "bin";
    fs::path accounts_ = root_ / "accounts";
    fs::path data_ = root_ / "data";
    std::unique_ptr<ServiceProcess> service_;
    std::optional<TestHttpsServer> slowServer_;
};

TEST_F(ForeignSystemTest, ATerminalRunDeliversTheProduct) {
    addProduct();
    startService();
    stampCopy();

    const ProgramResult result =
        runProgram("/usr/bin/unshare", inRoot({"--console", "--no"}), root_.path());

    EXPECT_EQ(result.exitCode, 0) << result.standardOutput << result.standardError << explain();
    EXPECT_NE(result.standardOutput.find("Download complete."), std::string::npos)
        << result.standardOutput;
    const std::vector<fs::path> delivered = installerFolders();
    ASSERT_EQ(delivered.size(), 1u) << result.standardOutput << explain();
    const fs::path folder = delivered[0];
    EXPECT_EQ(readFile(folder / "readme.txt"), "read me");
    EXPECT_EQ(readFile(folder / "program/data/docs/manual.txt"), "manual");
    EXPECT_EQ(readFile(folder / "program/data/zelto.dat"), sampleContent(300000));
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kCustomer);
    // The post-download program ran in the root, as the customer; "No" starts nothing else, and
    // shows the folder.
    EXPECT_TRUE(eventually([&] { return homeFile("markers") == "post customer\n"; }))
        << homeFile("markers");
    EXPECT_TRUE(eventually([&] { return !homeFile(".opened").empty(); }));
    EXPECT_EQ(homeFile(".opened"), "/home/customer/Desktop/" + folder.filename().string() + "\n");
}

TEST_F(ForeignSystemTest, TheWindowShowsTheDownloadAndTheRunFinishes) {
    // Named here, a library the root lacks is plainer than a window that never shows.
    for (const std::string& library : missingFromRoot(readElfNeeds(GUI_MODULE_PATH))) {
        ADD_FAILURE() << "the windows' module needs " << library << ", which the root lacks";
    }
    addProduct();
    addSlowFile();
    startService();
    stampCopy();
    XSession x;

    OwnedProcess program("/usr/bin/unshare", inRoot({"--no"}, x.display()), {},
                         root_ / "program.out");
    const std::optional<WindowId> window = x.waitForWindow(kTitle, 60s);
    ASSERT_TRUE(window) << "no window \"" << kTitle << "\"" << explain() << "\nX:\n"
                        << x.serverOutput();

    // Downloading: the filled part of the bar is green, and grows.
    const Rgb green{gui::kBarNormal.red, gui::kBarNormal.green, gui::kBarNormal.blue};
    const fs::path shot = artifactPath("ForeignSystemTest-" + testName() + ".png");
    std::size_t filled = 0;
    ASSERT_TRUE(eventually([&] {
        filled = x.screenshot(*window, shot).countNear(green);
        return filled > 0;
    })) << explain();
    x.screenshotFramed(*window, artifactPath("ForeignSystemTest-" + testName() + "-framed.png"));
    EXPECT_TRUE(eventually([&] {
        return x.screenshot(*window, root_ / "later.png").countNear(green) > filled;
    })) << explain();

    ASSERT_TRUE(program.waitForExit(60s)) << explain();
    EXPECT_EQ(program.exitCode(), 0) << explain();
    const std::vector<fs::path> delivered = installerFolders();
    ASSERT_EQ(delivered.size(), 1u) << explain();
    EXPECT_EQ(fs::file_size(delivered[0] / "big.bin"), kSlowFileSize);
    EXPECT_EQ(readFile(delivered[0] / "readme.txt"), "read me");
    EXPECT_TRUE(eventually([&] { return homeFile("markers") == "post customer\n"; }))
        << homeFile("markers");
}

}  // namespace
}  // namespace quorin::test
