#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/process.h"
#include "tests/test_util/env_override.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::platform {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Started programs run on their own; their results are waited for, within a bound generous
// enough for a loaded machine.
bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool waitForFile(const fs::path& path) {
    return waitUntil([&] { return fs::exists(path); });
}

// Temporary paths hold no single quotes.
std::string shellQuoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// A shell script whose `report` commands' output lands in `marker`, renamed into place so that
// the marker is never seen half written. `prelude` runs first, with the descriptors the script was
// started with, before the report's redirection moves them around.
void writeScript(const fs::path& script, const std::string& report, const fs::path& marker,
                 const std::string& prelude = "") {
    writeFile(script, "#!/bin/sh\n" + prelude + "\n{\n" + report + "\n} > " +
                          shellQuoted(marker.string() + ".tmp") + " && mv " +
                          shellQuoted(marker.string() + ".tmp") + " " + shellQuoted(marker) + "\n");
    fs::permissions(script, fs::perms::owner_exec, fs::perm_options::add);
}

const char* const kPrintArguments = R"(for a in "$@"; do printf '%s\n' "$a"; done)";

std::string lines(const std::vector<std::string>& texts) {
    std::string joined;
    for (const std::string& text : texts) {
        joined += text + "\n";
    }
    return joined;
}

// Points one of the test's standard streams at a file for the lifetime of the object, so that a
// program sharing it writes there.
class RedirectedStream {
public:
    RedirectedStream(int stream, const fs::path& file)
        : stream_(stream), saved_(::fcntl(stream, F_DUPFD_CLOEXEC, 3)) {
        const FileDescriptor target(
            ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ::dup2(target.get(), stream_);
    }
    RedirectedStream(const RedirectedStream&) = delete;
    RedirectedStream& operator=(const RedirectedStream&) = delete;
    ~RedirectedStream() { ::dup2(saved_.get(), stream_); }

private:
    int stream_;
    FileDescriptor saved_;
};

TEST(StartDetached, PassesArgumentsUntouchedByAnyShell) {
    const TempDir dir;
    writeScript(dir / "probe", kPrintArguments, dir / "marker");
    const std::vector<std::string> arguments{"plain", "two words", "", "$HOME", "*", "\"q\"",
                                             "back\\slash", "semi;colon"};
    std::vector<std::string> argv{(dir / "probe").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());

    ASSERT_TRUE(startDetached(argv));
    ASSERT_TRUE(waitForFile(dir / "marker"));
    EXPECT_EQ(readFile(dir / "marker"), lines(arguments));
}

TEST(StartDetached, SharesEnvironmentAndWorkingFolder) {
    const TempDir dir;
    test::EnvOverride env;
    env.set("QUORIN_PROCESS_TEST", "from the caller");
    writeScript(dir / "probe", R"(printf '%s\n' "$QUORIN_PROCESS_TEST"; pwd -P)", dir / "marker");

    ASSERT_TRUE(startDetached({(dir / "probe").string()}));
    ASSERT_TRUE(waitForFile(dir / "marker"));
    EXPECT_EQ(readFile(dir / "marker"),
              lines({"from the caller", fs::canonical(fs::current_path()).string()}));
}

TEST(StartDetached, RunsInASessionOfItsOwn) {
    const TempDir dir;
    // The session is field 6 of /proc/PID/stat; the fields are counted after the name's ")".
    writeScript(dir / "probe",
                "read -r stat < /proc/$$/stat\n"
                "rest=${stat##*) }\n"
                "set -- $rest\n"
                "printf '%s %s\\n' \"$$\" \"$4\"",
                dir / "marker");

    ASSERT_TRUE(startDetached({(dir / "probe").string()}));
    ASSERT_TRUE(waitForFile(dir / "marker"));
    std::istringstream report(readFile(dir / "marker"));
    pid_t pid = 0;
    pid_t session = 0;
    ASSERT_TRUE(report >> pid >> session);
    EXPECT_EQ(session, pid) << "not a session leader";
    EXPECT_NE(session, ::getsid(0));
}

TEST(StartDetached, ClosesEveryDescriptorAboveStandardError) {
    const TempDir dir;
    writeFile(dir / "open-file", "x");
    // Opened the careless way, without O_CLOEXEC, as a library might.
    const FileDescriptor low(::open((dir / "open-file").c_str(), O_RDONLY));
    ASSERT_TRUE(low.valid());
    const FileDescriptor high(::fcntl(low.get(), F_DUPFD, 100));
    ASSERT_TRUE(high.valid());
    std::string prelude = "seen=''\n";
    for (const int fd : {0, 1, 2, low.get(), high.get()}) {
        const std::string number = std::to_string(fd);
        prelude += "if [ -e /proc/$$/fd/" + number + " ]; then seen=\"${seen}" + number +
                   " open\n\"; else seen=\"${seen}" + number + " closed\n\"; fi\n";
    }
    writeScript(dir / "probe", R"(printf '%s' "$seen")", dir / "marker", prelude);

    ASSERT_TRUE(startDetached({(dir / "probe").string()}));
    ASSERT_TRUE(waitForFile(dir / "marker"));
    EXPECT_EQ(readFile(dir / "marker"),
              lines({"0 open", "1 open", "2 open", std::to_string(low.get()) + " closed",
                     std::to_string(high.get()) + " closed"}));
}

TEST(StartDetached, SharesOrDiscardsTheStandardStreams) {
    const struct {
        bool discard;
        std::string errorOutput;
        std::string standardOutput;
    } cases[] = {
        {false, "to stderr\n", fs::read_symlink("/proc/self/fd/1").string()},
        {true, "", "/dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.discard ? "discarded" : "shared");
        const TempDir dir;
        writeScript(dir / "probe", R"(printf '%s\n' "$output")", dir / "marker",
                    "echo 'to stderr' >&2; output=$(readlink /proc/$$/fd/1)");
        bool started = false;
        bool ended = false;
        {
            const RedirectedStream redirected(STDERR_FILENO, dir / "stderr");
            started = startDetached({(dir / "probe").string()}, {.discardStreams = c.discard});
            ended = started && waitForFile(dir / "marker");
        }
        ASSERT_TRUE(started);
        ASSERT_TRUE(ended);
        EXPECT_EQ(readFile(dir / "stderr"), c.errorOutput);
        EXPECT_EQ(readFile(dir / "marker"), c.standardOutput + "\n");
    }
}

// Ignores SIGPIPE and blocks SIGUSR1 in the calling thread, as the downloader's network code and
// worker threads may, for the lifetime of the object.
class AlteredSignals {
public:
    AlteredSignals() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &savedPipe_);
        sigset_t blocked;
        ::sigemptyset(&blocked);
        ::sigaddset(&blocked, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &savedMask_);
    }
    AlteredSignals(const AlteredSignals&) = delete;
    AlteredSignals& operator=(const AlteredSignals&) = delete;
    ~AlteredSignals() {
        ::pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
        ::sigaction(SIGPIPE, &savedPipe_, nullptr);
    }

private:
    struct sigaction savedPipe_ {};
    sigset_t savedMask_{};
};

// Whether the bit of `signal` is set in a mask line of /proc/PID/status ("SigIgn:\t...1000").
bool hasSignal(const std::string& status, const std::string& mask, int signal) {
    const std::size_t line = status.find(mask + ":\t");
    if (line == std::string::npos) {
        ADD_FAILURE() << "no " << mask << " in " << status;
        return true;
    }
    const unsigned long long bits =
        std::stoull(status.substr(line + mask.size() + 2, 16), nullptr, 16);
    return ((bits >> (signal - 1)) & 1U) != 0;
}

TEST(StartDetached, StartsWithSignalsAtTheirDefaults) {
    const TempDir dir;
    // grep itself, not a shell script: shells reset the signal mask when they start.
    const std::vector<std::string> grep{"grep", "^Sig", "/proc/self/status"};
    bool started = false;
    {
        const AlteredSignals altered;
        const RedirectedStream redirected(STDOUT_FILENO, dir / "status");
        started = startDetached(grep, {.searchPath = true});
    }
    ASSERT_TRUE(started);
    // grep writes its whole output to a file at once, when it ends.
    ASSERT_TRUE(waitUntil([&] { return !readFile(dir / "status").empty(); }));
    const std::string status = readFile(dir / "status");
    EXPECT_FALSE(hasSignal(status, "SigIgn", SIGPIPE)) << status;
    EXPECT_FALSE(hasSignal(status, "SigBlk", SIGUSR1)) << status;
}

TEST(StartDetached, FailsWhenNothingCanBeExecuted) {
    const TempDir dir;
    writeFile(dir / "not-executable", "#!/bin/sh\ntrue\n");
    // Executable but without "#!": only a shell would run it, and none is used.
    writeFile(dir / "no-interpreter", "true\n");
    fs::permissions(dir / "no-interpreter", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_directory(dir / "folder");
    fs::permissions(dir / "folder", fs::perms::all, fs::perm_options::add);

    const struct {
        const char* name;
        std::vector<std::string> argv;
    } cases[] = {
        {"empty", {}},
        {"missing", {(dir / "missing").string()}},
        {"not executable", {(dir / "not-executable").string()}},
        {"no interpreter", {(dir / "no-interpreter").string(), "arg"}},
        {"folder", {(dir / "folder").string()}},
        {"folder with slash", {(dir / "folder").string() + "/"}},
    };
    for (const auto& c : cases) {
        for (const bool searchPath : {false, true}) {
            EXPECT_FALSE(startDetached(c.argv, {.searchPath = searchPath}))
                << c.name << (searchPath ? " (PATH searched)" : "");
        }
    }
}

TEST(StartDetached, LooksOnPathOnlyWhenAsked) {
    const TempDir dir;
    const std::string name = "quorin-process-test-probe";
    writeScript(dir / name, kPrintArguments, dir / "marker");
    test::EnvOverride env;
    const char* path = std::getenv("PATH");
    env.set("PATH", dir.path().string() + ":" + (path ? path : "/usr/bin:/bin"));

    EXPECT_FALSE(startDetached({name, "unsearched"}));
    ASSERT_TRUE(startDetached({name, "searched"}, {.searchPath = true}));
    ASSERT_TRUE(waitForFile(dir / "marker"));
    EXPECT_EQ(readFile(dir / "marker"), "searched\n");
}

TEST(StartDetached, LeavesNoZombie) {
    const TempDir dir;
    writeScript(dir / "probe", "echo $$", dir / "marker");

    ASSERT_TRUE(startDetached({(dir / "probe").string()}));
    ASSERT_TRUE(waitForFile(dir / "marker"));
    std::string pid = readFile(dir / "marker");
    ASSERT_GT(pid.size(), 1u);
    pid.pop_back();
    // A zombie keeps its /proc entry until its parent collects it.
    EXPECT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + pid); }))
        << "process " << pid << " was not reaped";
}

TEST(OpenFolder, HandsTheFolderToXdgOpenWithoutStreams) {
    const TempDir dir;
    fs::create_directory(dir / "bin");
    writeScript(dir / "bin" / "xdg-open",
                std::string(kPrintArguments) + R"(; printf '%s\n' "$streams")", dir / "marker",
                "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)");
    test::EnvOverride env;
    const char* path = std::getenv("PATH");
    env.set("PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    const fs::path folder = dir / "My installer folder";

    openFolder(folder);
    ASSERT_TRUE(waitForFile(dir / "marker"));
    EXPECT_EQ(readFile(dir / "marker"),
              lines({folder.string(), "/dev/null", "/dev/null", "/dev/null"}));
}

// A refused address is refused before anything starts, so by the time the web address that
// follows has been handed over, a wrongly started xdg-open would have logged its address first.
TEST(OpenAddress, HandsOnlyWebAddressesToXdgOpen) {
    const TempDir dir;
    fs::create_directory(dir / "bin");
    writeFile(dir / "bin" / "xdg-open",
              "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + shellQuoted(dir / "log") +
                  "\ncase \"$1\" in https:*) : > " + shellQuoted(dir / "marker") + ";; esac\n");
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_exec, fs::perm_options::add);
    test::EnvOverride env;
    const char* path = std::getenv("PATH");
    env.set("PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));

    for (const char* refused : {"/etc/passwd", "file:///etc/passwd", "ftp://example.com/x", ""}) {
        openAddress(refused);
    }
    openAddress("https://example.com/help?a=1&b=2");
    ASSERT_TRUE(waitForFile(dir / "marker"));
    EXPECT_EQ(readFile(dir / "log"), "https://example.com/help?a=1&b=2\n");
}

}  // namespace
}  // namespace quorin::platform
