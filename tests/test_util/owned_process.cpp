#include "tests/test_util/owned_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quorin::test {
namespace {

using Clock = std::chrono::steady_clock;
using platform::FileDescriptor;

constexpr auto kStopGrace = std::chrono::seconds(3);
constexpr auto kPollStep = std::chrono::milliseconds(5);

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

FileDescriptor openOrThrow(const char* path, int flags) {
    FileDescriptor fd(::open(path, flags | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        throw std::runtime_error(std::string("cannot open ") + path + ": " + std::strerror(errno));
    }
    return fd;
}

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

// Close-on-exec on both ends: the program keeps only what it gets as a standard stream, and
// other programs we start never hold an end that should have closed.
Pipe makePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

// One of the program's standard streams: `child` is its end, `ours` the end we keep, if any.
struct StreamEnds {
    FileDescriptor child;
    FileDescriptor ours;
};

StreamEnds standardInput(bool held) {
    if (!held) {
        return {openOrThrow("/dev/null", O_RDONLY), FileDescriptor()};
    }
    Pipe pipe = makePipe();
    return {std::move(pipe.read), std::move(pipe.write)};
}

// Nothing when the program writes to the output file.
StreamEnds standardOutput(bool piped) {
    if (!piped) {
        return {};
    }
    Pipe pipe = makePipe();
    return {std::move(pipe.write), std::move(pipe.read)};
}

// What the program gets as its standard streams, and the one descriptor it inherits.
struct ChildFds {
    int input = -1;
    int output = -1;
    int error = -1;
    std::optional<int> inherited;
};

// Runs in the forked child, so only async-signal-safe calls until exec. On failure the errno goes
// back through `report`, which exec closes on success.
[[noreturn]] void becomeProgram(pid_t parent, const char* program, char* const* argv,
                                char* const* envp, const ChildFds& fds, int report) {
    // Asked for before looking at the parent, so that a parent dying in between cannot be missed.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) {
        ::_exit(127);
    }
    // A test process may ignore or block signals (libcurl ignores SIGPIPE); ignoring survives
    // exec, and the program must stop on SIGTERM.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) {
        ::sigaction(signal, &standard, nullptr);
    }
    bool ready = ::dup2(fds.input, STDIN_FILENO) >= 0 && ::dup2(fds.output, STDOUT_FILENO) >= 0 &&
                 ::dup2(fds.error, STDERR_FILENO) >= 0;
    if (ready && fds.inherited) {
        ready = ::fcntl(*fds.inherited, F_SETFD, 0) == 0;
    }
    if (ready) {
        ::execve(program, argv, envp);
    }
    const int error = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(report, &error, sizeof error);
    ::_exit(127);
}

// The errno a failed exec sent back, or 0 once exec closed the pipe.
int readStartError(const FileDescriptor& report) {
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    return got > 0 ? error : 0;
}

}  // namespace

OwnedProcess::OwnedProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const EnvironmentChanges& changes,
                           const std::filesystem::path& outputFile, const ProcessStreams& streams) {
    // Everything the child needs is made before the fork: after it, the child may only make
    // async-signal-safe calls, as other threads of ours may hold locks the child would inherit.
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> argvPointers = pointersTo(argv);
    std::vector<std::string> environment = environmentWith(changes);
    std::vector<char*> environmentPointers = pointersTo(environment);

    // The program's ends are ours only until the fork; closing our copies when the constructor
    // leaves lets its output pipe reach end-of-file when it ends.
    const FileDescriptor output = openOrThrow(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND);
    StreamEnds input = standardInput(streams.holdStdin);
    StreamEnds pipedOutput = standardOutput(streams.pipeStdout);
    stdinWrite_ = std::move(input.ours);
    stdoutRead_ = std::move(pipedOutput.ours);
    const ChildFds fds{input.child.get(),
                       pipedOutput.child.valid() ? pipedOutput.child.get() : output.get(),
                       output.get(), streams.inheritedFd};
    Pipe report = makePipe();

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        becomeProgram(parent, argv.front().c_str(), argvPointers.data(), environmentPointers.data(),
                      fds, report.write.get());
    }
    report.write.close();
    if (const int error = readStartError(report.read); error != 0) {
        stop();  // reaps the child that failed to exec
        throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(error));
    }
}

OwnedProcess::~OwnedProcess() {
    stop();
}

bool OwnedProcess::reap(int options) {
    pid_t reaped = 0;
    do {
        reaped = ::waitpid(pid_, &status_, options);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0) {
        return false;
    }
    pid_ = -1;
    ended_ = true;
    return true;
}

bool OwnedProcess::running() {
    return pid_ >= 0 && !reap(WNOHANG);
}

bool OwnedProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

std::optional<int> OwnedProcess::exitCode() const {
    if (ended_ && WIFEXITED(status_)) {
        return WEXITSTATUS(status_);
    }
    return std::nullopt;
}

std::string OwnedProcess::exitDescription() const {
    if (!ended_) {
        return "running";
    }
    if (WIFEXITED(status_)) {
        return "exited with " + std::to_string(WEXITSTATUS(status_));
    }
    return "killed by signal " + std::to_string(WTERMSIG(status_));
}

void OwnedProcess::stop() {
    if (running()) {
        ::kill(pid_, SIGTERM);
        if (!waitForExit(kStopGrace)) {
            ::kill(pid_, SIGKILL);
            reap(0);
        }
    }
    stdinWrite_.close();
    stdoutRead_.close();
}

}  // namespace quorin::test
