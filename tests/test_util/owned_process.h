#pragma once

// A program started for a test that cannot outlive it: stopped with SIGTERM (SIGKILL after a short
// wait) and reaped when the object goes, and sent SIGTERM by the kernel when the test process dies
// without running destructors (a crash, ctest's SIGKILL on a timeout). Meant for servers that do
// not watch their standard input, such as Xvfb and window managers.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/test_util/run_program.h"

namespace quorin::test {

class OwnedProcess {
public:
    // Runs `program` with `arguments` and our environment with `changes` applied; standard input
    // is /dev/null, standard output and error are appended to `outputFile`. `inheritedFd`, when
    // given, stays open in the program under the same number (e.g. for Xvfb's -displayfd).
    //
    // The kernel's "parent died" signal is tied to the thread that starts the program: start it
    // from the test's main thread, or from a thread that lives as long as the program should.
    OwnedProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const EnvironmentChanges& changes, const std::filesystem::path& outputFile,
                 std::optional<int> inheritedFd = std::nullopt);
    OwnedProcess(const OwnedProcess&) = delete;
    OwnedProcess& operator=(const OwnedProcess&) = delete;
    ~OwnedProcess();

    pid_t pid() const { return pid_; }  // -1 once it has been reaped
    // Whether it still runs; reaps it (and keeps its exit status) when it has ended.
    bool running();
    // Waits up to `timeout` for it to end by itself; true when it has.
    bool waitForExit(std::chrono::milliseconds timeout);
    // Its exit code once it has exited normally; empty while it runs or after a signal.
    std::optional<int> exitCode() const;
    std::string exitDescription() const;  // "exited with 2", "killed by signal 9", "running"
    void stop();

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

}  // namespace quorin::test
