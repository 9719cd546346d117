// The stamped program end to end: the reference service (or, where a transfer must stall on
// purpose, the scripted server), a stamped copy of `bootstrap` with trusted-roots.pem and a
// "logger" beside it, and a user of its own (HOME, XDG folders, PATH with a recording xdg-open).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/test_https_server.h"
#include "tests/service/service_process.h"
#include "tests/support/md5_text.h"
#include "tests/support/sha256_text.h"
#include "tests/support/zip/archive_builder.h"
#include "tests/test_util/elf_file.h"
#include "tests/test_util/env_override.h"
#include "tests/test_util/eventually.h"
#include "tests/test_util/folder_tree.h"
#include "tests/test_util/owned_process.h"
#include "tests/test_util/run_program.h"
#include "tests/test_util/stamped_program.h"
#include "tests/test_util/temp_dir.h"
#include "tests/test_util/test_user.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;

const std::string kPassword = "Pw3Xq8Lm2Nv7Bc4Zr9Ty6Ui1Op5As0Df3Gh8Jk2L";

// A program on a pseudo-terminal, as a user at a terminal would run it.
class TerminalSession {
public:
    TerminalSession(const fs::path& program, const std::vector<std::string>& arguments,
                    const fs::path& workingFolder) {
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            std::vector<char*> pointers;
            for (std::string& argument : argv) {
                pointers.push_back(argument.data());
            }
            pointers.push_back(nullptr);
            if (::chdir(workingFolder.c_str()) == 0) {
                ::execv(pointers[0], pointers.data());
            }
            ::_exit(127);
        }
    }
    ~TerminalSession() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // Reads until the output since the last expect() holds `text`; false after a generous limit.
    bool expect(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::size_t found = pending_.find(text);
            if (found != std::string::npos) {
                pending_.erase(0, found + text.size());
                return true;
            }
            if (!readSome()) {
                return pending_.find(text) != std::string::npos;
            }
        }
        return false;
    }
    void send(const std::string& keys) { EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
    int wait() {
        while (readSome()) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }
    const std::string& output() const { return output_; }

private:
    bool readSome() {
        pollfd entry{master_, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) {
            return true;  // nothing yet
        }
        char buffer[4096];
        const ssize_t got = ::read(master_, buffer, sizeof buffer);
        if (got <= 0) {
            return false;  // the program closed the terminal
        }
        output_.append(buffer, static_cast<std::size_t>(got));
        pending_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string output_;
    std::string pending_;
};

// The service of a set of one large file, "big.bin" served by `transfers`.
Routes bigFileSet(const std::string& content, const Route& transfers) {
    const std::string listing = R"({"fileset":[{"name":"big.bin","url":"/f/big","length":)" +
                                std::to_string(content.size()) + R"(,"md5":")" + md5Hex(content) +
                                R"("}]})";
    return {{"/", Route{.body = "up"}},
            {"/dl/files", Route{.headers = {{"Content-Type", "application/json"}}, .body = listing}},
            {"/f/big", transfers}};
}

class BootstrapProgramTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(work_);
        fs::create_directories(data_ / "SET1");
        writeFile(root_ / "password", kPassword + "\n");
    }

    void startService(const std::vector<std::string>& more = {}) {
        service_.reset();
        service_ = ServiceProcess::forFileSets(root_.path(), data_, more);
    }

    // A stamped copy in its own folder, trusting `caFile`, logging at INFO into cloud.log;
    // `more` are further stamp options.
    fs::path stampedCopy(const std::string& baseUrl, const fs::path& caFile,
                         const std::vector<std::string>& more = {}) {
        std::vector<std::string> options{"--refid", "SET1", "--base-url", baseUrl,
                                         "--password-file", (root_ / "password").string()};
        options.insert(options.end(), more.begin(), more.end());
        return stampedProgram(STAMP_TOOL_PATH, BOOTSTRAP_PATH, root_ / "program", options,
                              readFile(caFile));
    }
    std::string programLog() const {
        const fs::path log = root_ / "program/cloud.log";
        return fs::exists(log) ? readFile(log) : "";
    }

    // The product: an installer archive (autorun.inf, start program, post-download program), an
    // archive with "#" in its name, a reference file and a readme.
    void addProduct(const std::string& open) {
        const std::string marker = (root_ / "markers").string();
        EntryOptions executable;
        executable.unixMode = 0100755;
        ArchiveBuilder(data_ / "SET1/setup.zip")
            .add("autorun.inf", "[autorun]\nOPEN=" + open + "\n")
            .add("start.sh", "#!/bin/sh\necho \"start $*\" >> '" + marker + "'\n", executable)
            .add("install/postdownload.exe", "#!/bin/sh\necho \"post $*\" >> '" + marker + "'\n",
                 executable);
        ArchiveBuilder(data_ / "SET1/program#data#content.zip")
            .add("zelto.dat", sampleContent(300000))
            .add("docs/manual.txt", "manual");
        writeFile(data_ / "SET1/reference", "reference data");
        writeFile(data_ / "SET1/readme.txt", "read me");
    }

    fs::path downloadFolder() const { return user_.downloadFolder("SET1"); }
    std::vector<fs::path> installerFolders() const { return user_.installerFolders(); }
    std::string markers() const {
        return fs::exists(root_ / "markers") ? readFile(root_ / "markers") : "";
    }
    bool marked(const std::string& line) const {
        return eventually([&] { return markers().find(line) != std::string::npos; });
    }

    TempDir root_;
    TestUser user_{root_ / "home"};
    fs::path home_ = user_.home();
    fs::path work_ = root_ / "work";
    fs::path data_ = root_ / "data";
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(BootstrapProgramTest, AnsweredYesDeliversTheProductAndStartsItsPrograms) {
    addProduct("start.sh --welcome \"Zelto Demo\"");
    startService();
    const fs::path program = stampedCopy(service_->baseUrl(), root_ / "ca.pem");

    const ProgramResult result = runProgram(program, {"--console", "--yes"}, work_);

    EXPECT_EQ(result.exitCode, 0) << result.standardOutput << result.standardError << programLog();
    EXPECT_NE(result.standardOutput.find("Download complete."), std::string::npos);
    EXPECT_EQ(result.standardOutput.find('\x1b'), std::string::npos);  // plain output: no redraw
    ASSERT_EQ(installerFolders().size(), 1u);
    EXPECT_EQ(treeOf(installerFolders()[0]),
              (std::set<std::string>{"autorun.inf", "start.sh", "install/", "install/postdownload.exe",
                                     "program/", "program/data/", "program/data/zelto.dat",
                                     "program/data/docs/", "program/data/docs/manual.txt",
                                     "reference", "readme.txt", "cloudfiles/", "cloudfiles/reference"}));
    EXPECT_TRUE(marked("post \n"));
    EXPECT_TRUE(marked("start --welcome Zelto Demo\n"));
    EXPECT_FALSE(fs::exists(downloadFolder()));
    EXPECT_EQ(user_.opened(), "");
    EXPECT_NE(programLog().find("Passed md5 check"), std::string::npos);
}

TEST_F(BootstrapProgramTest, AnsweredNoOpensTheInstallerFolder) {
    addProduct("start.sh");
    startService();
    const ProgramResult result =
        runProgram(stampedCopy(service_->baseUrl(), root_ / "ca.pem"), {"--no"}, work_);

    EXPECT_EQ(result.exitCode, 0) << result.standardOutput << programLog();
    ASSERT_EQ(installerFolders().size(), 1u);
    EXPECT_TRUE(eventually([&] { return !user_.opened().empty(); }));
    EXPECT_EQ(user_.opened(), installerFolders()[0].string() + "\n");
    EXPECT_FALSE(fs::exists(downloadFolder()));
    EXPECT_TRUE(marked("post \n"));
    EXPECT_EQ(markers().find("start"), std::string::npos);
}

TEST_F(BootstrapProgramTest, ADisplayThatCannotBeOpenedLeavesTheRunToTheTerminal) {
    addProduct("start.sh");
    startService();
    const fs::path program = stampedCopy(service_->baseUrl(), root_ / "ca.pem");
    // A display named but not there, as in a remote shell that kept a stale DISPLAY.
    EnvOverride env;
    env.set("DISPLAY", ":987").set("WAYLAND_DISPLAY", "no-such-wayland-socket");
    const ProgramResult result = runProgram(program, {"--yes"}, work_);

    EXPECT_EQ(result.exitCode, 0) << result.standardOutput << result.standardError << programLog();
    EXPECT_NE(result.standardOutput.find("Download complete."), std::string::npos);
    EXPECT_TRUE(marked("start \n"));
}

TEST_F(BootstrapProgramTest, LocalesThatDoNotExistNeverStopTheDelivery) {
    addProduct("start.sh");
    startService();
    const fs::path program = stampedCopy(service_->baseUrl(), root_ / "ca.pem");
    // The fixture's user already runs under LANG=en_US.UTF-8, which the test machines do not
    // generate; these names exist nowhere, in each variable the C library looks at.
    const std::vector<std::pair<const char*, const char*>> environments = {
        {"LC_ALL", "xx_YY.UTF-8"}, {"LC_CTYPE", "tlh_QQ.ISO-8859-1"}, {"LANG", "zz"}};
    for (const auto& [name, value] : environments) {
        SCOPED_TRACE(std::string(name) + "=" + value);
        EnvOverride env;
        env.set(name, value);
        const ProgramResult result = runProgram(program, {"--console", "--no"}, work_);
        EXPECT_EQ(result.exitCode, 0) << result.standardOutput << result.standardError << programLog();
        EXPECT_NE(result.standardOutput.find("Download complete."), std::string::npos);
        EXPECT_EQ(result.standardError.find("terminate"), std::string::npos) << result.standardError;
    }
    ASSERT_EQ(installerFolders().size(), environments.size());
    for (const fs::path& folder : installerFolders()) {
        EXPECT_EQ(readFile(folder / "readme.txt"), "read me");
    }
}

// A temporary folder that cannot be used is this machine's fault: the run goes on in /tmp, and
// is never taken for a network that needs a proxy.
TEST_F(BootstrapProgramTest, AnUnusableTemporaryFolderIsNotTakenForANetworkFault) {
    addProduct("start.sh");
    startService();
    const fs::path program = stampedCopy(service_->baseUrl(), root_ / "ca.pem");
    writeFile(root_ / "a-file", "x");
    const std::vector<std::string> tmpdirs = {(root_ / "missing").string(),
                                              (root_ / "a-file").string()};
    for (const std::string& tmpdir : tmpdirs) {
        SCOPED_TRACE(tmpdir);
        // The runtime folder is a file too: the desktop settings would make a missing one.
        const ProgramResult result =
            runProgram(program, {"--console", "--no"}, work_,
                       {{"TMPDIR", tmpdir}, {"XDG_RUNTIME_DIR", tmpdirs[1]}});
        EXPECT_EQ(result.exitCode, 0) << result.standardOutput << programLog();
        EXPECT_NE(result.standardOutput.find("Download complete."), std::string::npos);
        EXPECT_EQ(result.standardOutput.find("proxy"), std::string::npos) << result.standardOutput;
        EXPECT_NE(
            programLog().find("TMPDIR cannot be used (cannot open the temporary folder " + tmpdir),
            std::string::npos)
            << programLog();
    }
    EXPECT_FALSE(fs::exists(work_ / "cloud.ini"));
    EXPECT_EQ(installerFolders().size(), tmpdirs.size());

    // With /tmp read-only as well (in a mount namespace of its own), the run stops and says why.
    if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) {
        GTEST_SKIP() << "a read-only /tmp needs root and unshare";
    }
    const std::string readOnlyTmp =
        "mount --bind /tmp /tmp && mount -o remount,bind,ro /tmp && exec \"$0\" \"$@\"";
    const ProgramResult stopped =
        runProgram("/usr/bin/unshare",
                   {"-m", "--", "sh", "-c", readOnlyTmp, program.string(), "--console", "--no"},
                   work_, {{"TMPDIR", tmpdirs[0]}, {"XDG_RUNTIME_DIR", tmpdirs[1]}});
    EXPECT_EQ(stopped.exitCode, 1) << stopped.standardOutput << stopped.standardError;
    EXPECT_NE(stopped.standardOutput.find(
                  "Cannot make a private folder for the root certificates: TMPDIR cannot be used "
                  "(cannot open the temporary folder " +
                  tmpdirs[0] +
                  ": No such file or directory), and cannot make the private folder "
                  "/tmp: Read-only file system"),
              std::string::npos)
        << stopped.standardOutput << stopped.standardError;
    EXPECT_EQ(stopped.standardOutput.find("proxy"), std::string::npos) << stopped.standardOutput;
}

// An archive that needs a file and a folder of one name is damaged, whatever the disk: it is
// deleted so that the next run fetches it again, not refused as a write that fails for ever.
TEST_F(BootstrapProgramTest, AnArchiveWhoseEntriesClashIsFetchedAgainNextTime) {
    ArchiveBuilder(data_ / "SET1/setup.zip").add("tools", "a file").add("tools/run.sh", "a folder");
    writeFile(data_ / "SET1/readme.txt", "read me");
    startService();
    const fs::path program = stampedCopy(service_->baseUrl(), root_ / "ca.pem");

    const ProgramResult result = runProgram(program, {"--console", "--yes"}, work_);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.standardOutput.find("Damaged archive setup.zip: The zip file is invalid or "
                                         "corrupted: entries tools and tools/run.sh need a file "
                                         "and a folder of one name"),
              std::string::npos)
        << result.standardOutput;
    EXPECT_EQ(result.standardOutput.find("Cannot write"), std::string::npos);
    EXPECT_FALSE(fs::exists(downloadFolder() / "setup.zip"));
    EXPECT_TRUE(fs::exists(downloadFolder() / "readme.txt"));
    EXPECT_EQ(installerFolders().size(), 0u);
}

// A machine that holds nothing but the C library and the few libraries the program may ask for:
// a root folder with just those files, the stamped program and its trusted roots. Delivered
// there, nothing else can have been loaded.
TEST_F(BootstrapProgramTest, ABareRootWithOnlyTheAllowedLibrariesGetsTheProductDelivered) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare") || !fs::exists("/usr/sbin/chroot")) {
        GTEST_SKIP() << "a root of its own needs root, unshare and chroot";
    }
    const ElfNeeds needs = readElfNeeds(BOOTSTRAP_PATH);
    addProduct("start.sh");
    startService();
    const fs::path program = stampedCopy(service_->baseUrl(), root_ / "ca.pem");
    const fs::path bare = root_ / "bare";
    for (const char* folder : {"lib/x86_64-linux-gnu", "lib64", "proc", "dev", "tmp", "home",
                               "opt/zelto"}) {
        fs::create_directories(bare / folder);
    }
    fs::permissions(bare / "tmp", fs::perms::all | fs::perms::sticky_bit);
    // libm comes with the C library, and the C++ run-time needs it.
    std::set<std::string> libraries(needs.libraries.begin(), needs.libraries.end());
    libraries.insert("libm.so.6");
    for (const std::string& library : libraries) {
        fs::copy_file("/lib/x86_64-linux-gnu/" + library, bare / "lib/x86_64-linux-gnu" / library);
    }
    fs::copy_file("/lib64/ld-linux-x86-64.so.2", bare / "lib64/ld-linux-x86-64.so.2");
    for (const char* file : {"bootstrap", "trusted-roots.pem"}) {
        fs::copy_file(program.parent_path() / file, bare / "opt/zelto" / file);
    }
    // The mounts die with the namespace of their own, whatever happens to the run.
    const std::string inside =
        "/usr/bin/mount --bind /proc \"$0/proc\" && /usr/bin/mount --bind /dev \"$0/dev\" && "
        "exec /usr/sbin/chroot \"$0\" /opt/zelto/bootstrap --console --no";
    const ProgramResult result =
        runProgram("/usr/bin/unshare", {"-m", "--", "/bin/sh", "-c", inside, bare.string()}, work_,
                   {{"HOME", "/home"}, {"PATH", "/nowhere"}, {"TMPDIR", "/tmp"}});

    EXPECT_EQ(result.exitCode, 0) << result.standardOutput << result.standardError;
    EXPECT_NE(result.standardOutput.find("Download complete."), std::string::npos)
        << result.standardOutput;
    std::vector<fs::path> delivered;
    for (const auto& entry : fs::directory_iterator(bare / "home/Desktop")) {
        delivered.push_back(entry.path());
    }
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(readFile(delivered[0] / "readme.txt"), "read me");
    EXPECT_EQ(readFile(delivered[0] / "program/data/docs/manual.txt"), "manual");
}

// A failure that a later attempt mends is a reason on the way: the run ends as a success.
TEST_F(BootstrapProgramTest, AFailedAttemptThatTheRunMendsEndsInSuccess) {
    const std::string content = generatedBytes(3, 200'000);
    // The first answer carries other bytes (a digest mismatch), the next a server error; the
    // third is right.
    Route transfers{.body = generatedBytes(4, 200'000)};
    transfers.then = {Route{.status = 500, .body = "busy"}, Route{.body = content}};
    TestHttpsServer server(bigFileSet(content, transfers));
    const ProgramResult result =
        runProgram(stampedCopy(server.baseUrl(), TestCa::shared().caFile()), {"--no"}, work_);

    EXPECT_EQ(result.exitCode, 0) << result.standardOutput << programLog();
    EXPECT_NE(result.standardOutput.find("Download complete."), std::string::npos)
        << result.standardOutput;
    EXPECT_NE(result.standardOutput.find("big.bin: the downloaded bytes do not match the MD5 digest"),
              std::string::npos)
        << result.standardOutput;
    EXPECT_EQ(result.standardOutput.find("Unable to save files."), std::string::npos)
        << result.standardOutput;
    ASSERT_EQ(installerFolders().size(), 1u);
    EXPECT_EQ(readFile(installerFolders()[0] / "big.bin"), content);
}

// The service's refusal reaches the user with its token and message, under the run's error.
TEST_F(BootstrapProgramTest, ARefusalByTheServiceSaysWhatTheServiceSaid) {
    addProduct("start.sh");
    startService();
    const fs::path program = stampedCopy(service_->baseUrl(), root_ / "ca.pem");
    const fs::path other = stampedProgram(
        STAMP_TOOL_PATH, program, root_ / "other",
        {"--refid", "NOSUCHSET", "--password-file", (root_ / "password").string()},
        readFile(root_ / "ca.pem"));
    const ProgramResult result = runProgram(other, {"--no"}, work_);

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.standardOutput.find("Unable to save files."), std::string::npos)
        << result.standardOutput;
    EXPECT_NE(result.standardOutput.find("UNKNOWN_REFID: "), std::string::npos) << result.standardOutput;
    const std::size_t error = result.standardOutput.find("Unable to save files.");
    EXPECT_EQ(result.standardOutput.find("Unable to save files.", error + 1), std::string::npos)
        << "printed once: " << result.standardOutput;
}

TEST_F(BootstrapProgramTest, AStartProgramThatCannotRunKeepsTheDownload) {
    addProduct("not-there.sh");
    startService();
    const ProgramResult result =
        runProgram(stampedCopy(service_->baseUrl(), root_ / "ca.pem"), {"--yes"}, work_);

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.standardOutput.find("Unable to launch installer."), std::string::npos)
        << result.standardOutput;
    EXPECT_NE(result.standardOutput.find("Cannot start \"not-there.sh\""), std::string::npos)
        << result.standardOutput;
    EXPECT_TRUE(fs::exists(downloadFolder() / "setup.zip"));
    EXPECT_TRUE(eventually([&] { return !user_.opened().empty(); }));
}

// A run that stops before its clean-up keeps the download folder, and the installer folder holds
// the verified files as second names of the same bytes. After the maker publishes new files, the
// next run brings them in as new files: the earlier installer folder keeps what it was given.
TEST_F(BootstrapProgramTest, AnInstallerFolderNeverChangesBecauseOfALaterRun) {
    addProduct("not-there.sh");
    const std::string before = generatedBytes(0, 1'500'000);
    const std::string after = generatedBytes(1, 2'500'000);
    writeFile(data_ / "SET1/big.bin", before);
    startService();
    const fs::path program = stampedCopy(service_->baseUrl(), root_ / "ca.pem");
    const auto publish = [&](const std::string& name, const std::string& content) {
        writeFile(data_ / "SET1" / (name + ".new"), content);
        fs::rename(data_ / "SET1" / (name + ".new"), data_ / "SET1" / name);
    };

    const ProgramResult first = runProgram(program, {"--yes"}, work_);
    EXPECT_EQ(first.exitCode, 1) << first.standardOutput << programLog();
    ASSERT_EQ(installerFolders().size(), 1u);
    const fs::path earlier = installerFolders()[0];
    EXPECT_TRUE(fs::equivalent(earlier / "big.bin", downloadFolder() / "big.bin"));

    publish("big.bin", after);
    publish("readme.txt", "read me, second edition");
    // The service answers the listing before until it has made the new one, whose bytes a
    // publish of the data folder shows.
    const TempDir published;
    const ProgramResult listed = runProgram(serviceProgram(),
                                            {"--publish", published.path().string(), "--data",
                                             data_.string(), "--digest-cache", "none"},
                                            published.path());
    ASSERT_EQ(listed.exitCode, 0) << listed.standardError;
    const std::string made =
        "sha256 " + sha256Hex(readFile(published.path() / "listings" / "SET1.json"));
    ASSERT_TRUE(eventually([&] { return service_->log().find(made) != std::string::npos; }))
        << service_->log();
    const ProgramResult second = runProgram(program, {"--yes"}, work_);
    EXPECT_EQ(second.exitCode, 1) << second.standardOutput << programLog();
    EXPECT_NE(programLog().find("Partial file has other names -- starting it afresh in a new file"),
              std::string::npos)
        << programLog();

    ASSERT_EQ(installerFolders().size(), 2u);
    EXPECT_EQ(readFile(earlier / "big.bin"), before);
    EXPECT_EQ(readFile(earlier / "readme.txt"), "read me");
    for (const fs::path& folder : installerFolders()) {
        if (folder != earlier) {
            EXPECT_EQ(readFile(folder / "big.bin"), after);
            EXPECT_EQ(readFile(folder / "readme.txt"), "read me, second edition");
        }
    }
}

TEST_F(BootstrapProgramTest, AnUnstampedCopyDownloadsNothing) {
    addProduct("start.sh");
    const ProgramResult result = runProgram(BOOTSTRAP_PATH, {"--console", "--no"}, work_);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.standardOutput.find("An unknown error occured."), std::string::npos)
        << result.standardOutput;
    EXPECT_NE(result.standardOutput.find("has not been set up for a product"), std::string::npos)
        << result.standardOutput;
    EXPECT_FALSE(fs::exists(home_ / ".local"));
    EXPECT_FALSE(fs::exists(home_ / "Desktop"));
}

TEST_F(BootstrapProgramTest, ADamagedArchiveStopsTheRunAndWritesNothingElsewhere) {
    writeFile(data_ / "SET1/setup.zip", "PK\x03\x04 and then nothing an archive would hold");
    writeFile(data_ / "SET1/readme.txt", "read me");
    startService();
    const fs::path program = stampedCopy(service_->baseUrl(), root_ / "ca.pem");
    // As shipped, without a logger: error lines go to the terminal.
    fs::remove(program.parent_path() / "logger");
    const ProgramResult result = runProgram(program, {"--yes"}, work_);

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.standardOutput.find("Extracting installer."), std::string::npos);
    EXPECT_NE(result.standardOutput.find("Unable to save files."), std::string::npos)
        << result.standardOutput;
    // The reason is on the dialog, for the user, and on the error stream, for the record.
    const std::string reason = "Damaged archive setup.zip: The zip file is invalid or corrupted: "
                               "it cannot be opened as a zip archive";
    EXPECT_NE(result.standardOutput.find(reason), std::string::npos) << result.standardOutput;
    EXPECT_NE(result.standardError.find(reason), std::string::npos) << result.standardError;
    // The damaged archive is gone, so that the next run fetches it again; the verified readme
    // stays; no installer folder is left on the desktop.
    const std::set<std::string> expected{".local/", ".local/share/", ".local/share/Temp/",
                                         ".local/share/Temp/quorin_dlSET1/",
                                         ".local/share/Temp/quorin_dlSET1/readme.txt", "Desktop/"};
    std::set<std::string> found = treeOf(home_);
    for (auto it = found.begin(); it != found.end();) {
        // The machine identifier's per-user store is the program's own too; ~/.cache/dconf is
        // the desktop settings' cache, made when proxy discovery reads the GNOME settings.
        const bool ownedElsewhere = it->rfind(".local/state", 0) == 0 || it->rfind(".cache/", 0) == 0;
        it = ownedElsewhere ? found.erase(it) : std::next(it);
    }
    EXPECT_EQ(found, expected);
    EXPECT_EQ(treeOf(work_), std::set<std::string>{});
}

TEST_F(BootstrapProgramTest, UnreachableServiceAsksForAProxyAndSavesIt) {
    const fs::path program = stampedCopy("https://127.0.0.1:1", TestCa::shared().caFile());
    TerminalSession session(program, {"--console"}, work_);

    ASSERT_TRUE(session.expect("Could not communicate with the Zelto Cloud")) << session.output();
    ASSERT_TRUE(session.expect("Use proxy settings?")) << session.output();
    session.send("y\n");
    ASSERT_TRUE(session.expect("Proxy")) << session.output();
    session.send("proxy.example:8888\n");
    // OK starts a new run, which cannot reach the service either.
    ASSERT_TRUE(session.expect("Use proxy settings?")) << session.output();
    EXPECT_EQ(readFile(work_ / "cloud.ini"), "enable_proxy = true\nproxy = proxy.example:8888\n");
    session.send("\n");  // Cancel: the dialog waits with Resume
    ASSERT_TRUE(session.expect("Resume")) << session.output();
    session.send("q");
    EXPECT_EQ(session.wait(), 1) << session.output();
    EXPECT_FALSE(fs::exists(home_ / "Desktop"));
}

TEST_F(BootstrapProgramTest, InterruptedAndKilledRunsAreResumedByTheNextRun) {
    const std::uint64_t size = 6'000'000;
    const std::string content = generatedBytes(0, size);
    // Each of the first two transfers stalls after another megabyte.
    Route stalls{.bodySize = size, .hangAfter = 1'000'000};
    Route stallsAgain = stalls;
    stalls.then = {stallsAgain, Route{.bodySize = size}};
    TestHttpsServer server(bigFileSet(content, stalls));
    const fs::path program = stampedCopy(server.baseUrl(), TestCa::shared().caFile());
    const fs::path partial = downloadFolder() / "big.bin";
    // The transfer has stalled: the partial file holds most of the bytes sent so far (the rest
    // may still sit in the program's write buffer) and stops growing.
    auto stalledAt = [&](std::uintmax_t atLeast) -> std::uintmax_t {
        std::uintmax_t last = 0;
        int steady = 0;
        const bool stalled = eventually([&] {
            const std::uintmax_t now = fs::exists(partial) ? fs::file_size(partial) : 0;
            steady = now == last ? steady + 1 : 0;
            last = now;
            return now >= atLeast && steady >= 20;
        });
        return stalled ? last : 0;
    };

    std::uintmax_t firstSize = 0;
    {
        OwnedProcess first(program, {"--yes"}, {}, root_ / "first.out", {.holdStdin = true});
        firstSize = stalledAt(900'000);
        ASSERT_GT(firstSize, 0u) << readFile(root_ / "first.out") << programLog();
        ::kill(first.pid(), SIGINT);
        ASSERT_TRUE(eventually([&] { return !first.running(); }));
        EXPECT_EQ(first.exitDescription(), "exited with 130");
    }
    std::uintmax_t secondSize = 0;
    {
        OwnedProcess second(program, {"--yes"}, {}, root_ / "second.out", {.holdStdin = true});
        secondSize = stalledAt(firstSize + 900'000);
        ASSERT_GT(secondSize, 0u) << readFile(root_ / "second.out") << programLog();
        ::kill(second.pid(), SIGKILL);
        ASSERT_TRUE(eventually([&] { return !second.running(); }));
    }
    EXPECT_EQ(fs::file_size(partial), secondSize);

    const ProgramResult third = runProgram(program, {"--no"}, work_);
    EXPECT_EQ(third.exitCode, 0) << third.standardOutput << programLog();
    const std::string log = programLog();
    EXPECT_NE(log.find("Partial file exists -- Resuming"), std::string::npos) << log;
    EXPECT_NE(log.find("Passed md5 check"), std::string::npos) << log;
    ASSERT_EQ(installerFolders().size(), 1u);
    EXPECT_EQ(readFile(installerFolders()[0] / "big.bin"), content);
    const auto requests = server.requests();
    std::vector<std::string> ranges;
    for (const RecordedRequest& request : requests) {
        if (request.target == "/f/big") {
            ranges.push_back(request.header("Range").value_or("none"));
        }
    }
    EXPECT_EQ(ranges, (std::vector<std::string>{"none", "bytes=" + std::to_string(firstSize) + "-",
                                                "bytes=" + std::to_string(secondSize) + "-"}));
}

// A second copy started while the first one downloads (a double-click twice) says so and ends
// without touching the download folder; the first one's lock dies with it, so once it is killed
// the next run goes on where it stopped.
TEST_F(BootstrapProgramTest, ASecondRunWhileTheFirstDownloadsIsRefusedUntilTheFirstIsGone) {
    const std::uint64_t size = 3'000'000;
    const std::string content = generatedBytes(0, size);
    Route stalls{.bodySize = size, .hangAfter = 1'000'000};
    stalls.then = {Route{.bodySize = size}};
    TestHttpsServer server(bigFileSet(content, stalls));
    const fs::path program = stampedCopy(server.baseUrl(), TestCa::shared().caFile());
    const fs::path partial = downloadFolder() / "big.bin";
    const auto listings = [&] {
        std::size_t count = 0;
        for (const RecordedRequest& request : server.requests()) {
            count += request.target.rfind("/dl/files", 0) == 0 ? 1u : 0u;
        }
        return count;
    };

    OwnedProcess first(program, {"--yes"}, {}, root_ / "first.out", {.holdStdin = true});
    ASSERT_TRUE(eventually([&] { return fs::exists(partial) && fs::file_size(partial) > 0; }))
        << readFile(root_ / "first.out") << programLog();

    const ProgramResult second = runProgram(program, {"--yes"}, work_);
    EXPECT_EQ(second.exitCode, 1) << second.standardOutput;
    EXPECT_NE(second.standardOutput.find("Another download of this product is already running in " +
                                         downloadFolder().string()),
              std::string::npos)
        << second.standardOutput;
    EXPECT_EQ(listings(), 1u) << "the second run neither lists nor fetches";
    EXPECT_TRUE(first.running());

    ::kill(first.pid(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return !first.running(); }));
    const std::uintmax_t left = fs::file_size(partial);

    const ProgramResult third = runProgram(program, {"--no"}, work_);
    EXPECT_EQ(third.exitCode, 0) << third.standardOutput << programLog();
    EXPECT_NE(programLog().find("Partial file exists -- Resuming"), std::string::npos);
    ASSERT_EQ(installerFolders().size(), 1u);
    EXPECT_EQ(readFile(installerFolders()[0] / "big.bin"), content);
    EXPECT_FALSE(fs::exists(downloadFolder()));
    std::vector<std::string> ranges;
    for (const RecordedRequest& request : server.requests()) {
        if (request.target == "/f/big") {
            ranges.push_back(request.header("Range").value_or("none"));
        }
    }
    EXPECT_EQ(ranges, (std::vector<std::string>{"none", "bytes=" + std::to_string(left) + "-"}));
}

// The proxy typed when the service cannot be reached carries the next run: the proxy discovery
// finds (https_proxy) refuses every connection, the typed one, tinyproxy, reaches the service.
TEST_F(BootstrapProgramTest, TheProxyTypedAfterAFailedCheckCarriesTheNextRun) {
    addProduct("start.sh");
    startService();
    const fs::path program = stampedCopy(service_->baseUrl(), root_ / "ca.pem");
    const TinyProxy proxy;
    EnvOverride env;
    env.set("https_proxy", "http://127.0.0.1:1").unset("no_proxy").unset("NO_PROXY");
    TerminalSession session(program, {"--console", "--yes"}, work_);

    ASSERT_TRUE(session.expect("Could not communicate with the Zelto Cloud")) << session.output();
    ASSERT_TRUE(session.expect("Use proxy settings?")) << session.output();
    session.send("y\n");
    ASSERT_TRUE(session.expect("Proxy")) << session.output();
    session.send(proxy.address() + "\n");
    // Without the typed proxy the program would ask again and wait for an answer.
    ASSERT_TRUE(session.expect("Download complete.")) << session.output() << programLog();

    EXPECT_EQ(session.wait(), 0) << session.output() << programLog();
    EXPECT_EQ(readFile(work_ / "cloud.ini"), "enable_proxy = true\nproxy = " + proxy.address() + "\n");
    const std::string service = service_->baseUrl().substr(std::string("https://").size());
    EXPECT_TRUE(proxy.sawConnect(service)) << proxy.log();
    EXPECT_NE(programLog().find("Set proxy for request to: " + proxy.address()), std::string::npos)
        << programLog();
    ASSERT_EQ(installerFolders().size(), 1u);
    EXPECT_TRUE(fs::exists(installerFolders()[0] / "program/data/zelto.dat"));
    EXPECT_TRUE(marked("start \n"));
}

// A listing key pair made as a maker makes one.
fs::path makeListingKey(const fs::path& folder, const std::string& name) {
    const ProgramResult made =
        runProgram(STAMP_TOOL_PATH, {"keygen", "--out", (folder / name).string()}, folder);
    EXPECT_EQ(made.exitCode, 0) << made.standardError;
    return folder / name;
}

// Signed listings end to end: the service signs with the maker's key, the stamped public key
// decides. A listing signed by another key, or not signed at all, stops the run before anything
// is fetched; stamping a new copy with the service's new key is how a key is rotated.
TEST_F(BootstrapProgramTest, OnlyListingsSignedByTheStampedKeyAreDelivered) {
    addProduct("start.sh");
    const fs::path maker = makeListingKey(root_.path(), "maker");
    const fs::path next = makeListingKey(root_.path(), "next");
    const auto stampedWith = [this](const fs::path& key) {
        return stampedCopy(service_->baseUrl(), root_ / "ca.pem",
                           {"--listing-key-file", key.string() + ".pub"});
    };
    const auto refused = [this](const fs::path& program, const std::string& reason) {
        const ProgramResult result = runProgram(program, {"--no"}, work_);
        EXPECT_EQ(result.exitCode, 1) << result.standardOutput;
        EXPECT_NE(result.standardOutput.find("Error downloading installer."), std::string::npos)
            << result.standardOutput;
        EXPECT_NE(result.standardOutput.find(reason), std::string::npos) << result.standardOutput;
        EXPECT_NE(programLog().find("Refusing the listing: "), std::string::npos);
        std::error_code error;
        EXPECT_TRUE(!fs::exists(downloadFolder()) || fs::is_empty(downloadFolder(), error))
            << "nothing may be downloaded";
    };

    startService({"--signing-key", maker.string()});
    const ProgramResult signedRun = runProgram(stampedWith(maker), {"--no"}, work_);
    EXPECT_EQ(signedRun.exitCode, 0) << signedRun.standardOutput << programLog();
    EXPECT_NE(programLog().find("The listing's signature is valid"), std::string::npos);
    ASSERT_EQ(installerFolders().size(), 1u);
    EXPECT_EQ(readFile(installerFolders()[0] / "readme.txt"), "read me");

    refused(stampedWith(next), "another key");

    // The maker moves the service to the new key and stamps new copies with it.
    startService({"--signing-key", next.string()});
    const ProgramResult rotated = runProgram(stampedWith(next), {"--no"}, work_);
    EXPECT_EQ(rotated.exitCode, 0) << rotated.standardOutput << programLog();
    EXPECT_EQ(installerFolders().size(), 2u);

    startService();
    refused(stampedWith(next), "missing");
}

}  // namespace
}  // namespace quorin::test
