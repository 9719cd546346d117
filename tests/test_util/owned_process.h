#pragma once

// A program started for a test that cannot outlive it: stopped with SIGTERM (SIGKILL after a short
// wait) and reaped when the object goes, and sent SIGTERM by the kernel when the test process dies
// without running destructors (a crash, ctest's SIGKILL on a timeout).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"
#include "tests/test_util/run_program.h"

namespace quorin::test {

// Where the program's standard streams go besides the output file, which always gets its
// standard error. Meant for designated initialisers: {.holdStdin = true}.
struct ProcessStreams {
    // Standard input is a pipe that this process holds open, so that it reaches end-of-file when
    // this process ends, however it ends; without it, /dev/null.
    bool holdStdin = false;
    // Standard output goes to a pipe read through OwnedProcess::stdoutFd(), not the output file.
    bool pipeStdout = false;
    // Stays open in the program under the same number (e.g. for Xvfb's -displayfd).
    std::optional<int> inheritedFd{};
};

class OwnedProcess {
public:
    // Runs `program` with `arguments` and our environment with `changes` applied; standard output
    // and error are appended to `outputFile` unless `streams` says otherwise.
    //
    // The kernel's "parent died" signal is tied to the thread that starts the program: start it
    // from the test's main thread, or from a thread that lives as long as the program should.
    OwnedProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const EnvironmentChanges& changes, const std::filesystem::path& outputFile,
                 const ProcessStreams& streams = {});
    OwnedProcess(const OwnedProcess&) = delete;
    OwnedProcess& operator=(const OwnedProcess&) = delete;
    ~OwnedProcess();

    pid_t pid() const { return pid_; }  // -1 once it has been reaped
    // The read end of its standard output with ProcessStreams::pipeStdout until stop(); else -1.
    int stdoutFd() const { return stdoutRead_.get(); }
    // Whether it still runs; reaps it (and keeps its exit status) when it has ended.
    bool running();
    // Waits up to `timeout` for it to end by itself; true when it has.
    bool waitForExit(std::chrono::milliseconds timeout);
    // Its exit code once it has exited normally; empty while it runs or after a signal.
    std::optional<int> exitCode() const;
    std::string exitDescription() const;  // "exited with 2", "killed by signal 9", "running"
    // Ends it if it still runs, reaps it and closes our ends of its pipes.
    void stop();

private:
    // Reaps it with waitpid's `options`; true (keeping its status) when it had ended.
    bool reap(int options);

    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
    platform::FileDescriptor stdinWrite_;
    platform::FileDescriptor stdoutRead_;
};

}  // namespace quorin::test
