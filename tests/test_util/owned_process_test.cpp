// The fixture every server and program of the integration tests runs under: a fault here shows up
// there as a hang, a leaked process or output in the wrong place.

#include "tests/test_util/owned_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/file_descriptor.h"
#include "tests/test_util/eventually.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
using platform::FileDescriptor;

const fs::path kShell = "/bin/sh";
constexpr auto kLong = std::chrono::seconds(30);

// What is left in the pipe once the writer is gone; a writer still open somewhere shows up as a
// failed read instead of a hang.
std::string drained(int fd) {
    std::string content;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        !platform::readAll(fd, content)) {
        content += "<pipe still open: " + std::string(std::strerror(errno)) + ">";
    }
    return content;
}

// The first line the program writes to a piped standard output, waiting for it.
std::string firstLine(const OwnedProcess& process) {
    std::string line;
    char c = 0;
    while (::read(process.stdoutFd(), &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

struct StreamCase {
    const char* name;
    ProcessStreams streams;
    const char* piped;  // what the read end of standard output gets
    const char* file;   // what the output file gets
};

TEST(OwnedProcess, ConnectsTheStandardStreamsAsAsked) {
    const StreamCase cases[] = {
        {"file", {}, "", "out\nerr\nstdin null\n"},
        {"piped output", {.pipeStdout = true}, "out\n", "err\nstdin null\n"},
        {"held input", {.holdStdin = true}, "", "out\nerr\nstdin pipe\n"},
        {"both", {.holdStdin = true, .pipeStdout = true}, "out\n", "err\nstdin pipe\n"},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        writeFile(dir / "out.txt", "");
        OwnedProcess process(kShell,
                             {"-c",
                              "echo out; echo err >&2; "
                              "if [ -p /dev/stdin ]; then echo stdin pipe >&2; "
                              "elif [ -c /dev/stdin ]; then echo stdin null >&2; fi"},
                             {}, dir / "out.txt", c.streams);

        ASSERT_TRUE(process.waitForExit(kLong));
        EXPECT_EQ(process.exitCode(), 0);
        EXPECT_EQ(readFile(dir / "out.txt"), c.file);
        if (c.streams.pipeStdout) {
            EXPECT_EQ(drained(process.stdoutFd()), c.piped);
        } else {
            EXPECT_EQ(process.stdoutFd(), -1);
        }
        process.stop();
        EXPECT_EQ(process.stdoutFd(), -1);
    }
}

TEST(OwnedProcess, PassesOnlyTheInheritedDescriptor) {
    for (const bool inherited : {true, false}) {
        SCOPED_TRACE(inherited ? "inherited" : "not inherited");
        const TempDir dir;
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        const FileDescriptor readEnd(ends[0]);
        FileDescriptor writeEnd(ends[1]);
        const std::string fd = std::to_string(writeEnd.get());
        std::optional<int> passed;
        if (inherited) {
            passed = writeEnd.get();
        }
        OwnedProcess process(kShell, {"-c", "echo hi >&" + fd}, {}, dir / "out.txt",
                             {.inheritedFd = passed});
        writeEnd.close();

        ASSERT_TRUE(process.waitForExit(kLong));
        EXPECT_EQ(process.exitCode() == 0, inherited) << process.exitDescription();
        EXPECT_EQ(drained(readEnd.get()), inherited ? "hi\n" : "");
    }
}

struct EndCase {
    const char* script;
    const char* description;
    std::optional<int> exitCode;
};

// Programs that end by themselves, ignore SIGTERM or stop on it, each described as it ended.
TEST(OwnedProcess, TellsHowTheProgramEnded) {
    const EndCase ended[] = {
        {"exit 3", "exited with 3", 3},
        {"kill -KILL $$", "killed by signal 9", std::nullopt},
    };
    for (const EndCase& c : ended) {
        SCOPED_TRACE(c.script);
        const TempDir dir;
        OwnedProcess process(kShell, {"-c", c.script}, {}, dir / "out.txt");
        ASSERT_TRUE(process.waitForExit(kLong));
        EXPECT_FALSE(process.running());
        EXPECT_EQ(process.pid(), -1);
        EXPECT_EQ(process.exitDescription(), c.description);
        EXPECT_EQ(process.exitCode(), c.exitCode);
    }

    // Stopped only once it says it is ready, so that its trap is set by then.
    const EndCase stopped[] = {
        {"echo ready; exec sleep 600", "killed by signal 15", std::nullopt},
        {"trap '' TERM; echo ready; exec sleep 600", "killed by signal 9", std::nullopt},
    };
    for (const EndCase& c : stopped) {
        SCOPED_TRACE(c.script);
        const TempDir dir;
        OwnedProcess process(kShell, {"-c", c.script}, {}, dir / "out.txt", {.pipeStdout = true});
        ASSERT_EQ(firstLine(process), "ready");
        EXPECT_TRUE(process.running());
        EXPECT_EQ(process.exitDescription(), "running");
        EXPECT_EQ(process.exitCode(), std::nullopt);
        process.stop();
        EXPECT_FALSE(process.running());
        EXPECT_EQ(process.exitDescription(), c.description);
    }
}

TEST(OwnedProcess, AProgramThatCannotStartIsReportedAndReaped) {
    const TempDir dir;
    try {
        const OwnedProcess process(dir / "missing", {}, {}, dir / "out.txt");
        ADD_FAILURE() << "started a program that does not exist";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("cannot start " + (dir / "missing").string()),
                  std::string::npos)
            << error.what();
    }
    const pid_t left = ::waitpid(-1, nullptr, WNOHANG);
    const int error = errno;
    EXPECT_EQ(left, -1) << "a child is left to reap";
    EXPECT_EQ(error, ECHILD);
}

// A held standard input reaches end-of-file when the process holding it ends without running
// destructors, as a crashed test does. The program ignores the kernel's SIGTERM, so that only
// the end of its input can end it.
TEST(OwnedProcess, AHeldStandardInputEndsWithTheProcessHoldingIt) {
    const TempDir dir;
    // The orphaned program comes back to this process, to be reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int code = 1;
        try {
            const OwnedProcess program(
                kShell,
                {"-c",
                 "trap '' TERM; echo $$ > \"$0/pid\"; echo ready; cat >/dev/null; "
                 "echo eof > \"$0/ended\"",
                 dir.path().string()},
                {}, dir / "out.txt", {.holdStdin = true, .pipeStdout = true});
            code = firstLine(program) == "ready" ? 0 : 2;
            ::_exit(code);  // leaves the program running
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(dir / "out.txt");
    const pid_t program = std::stoi(readFile(dir / "pid"));

    const bool ended = eventually([&] { return fs::exists(dir / "ended"); });
    if (!ended) {
        ::kill(program, SIGKILL);
    }
    EXPECT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(ended) << "its input stayed open";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace quorin::test
