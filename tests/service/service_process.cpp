/*
 * Starts the service binary as a child process for a test and ends it on demand or when destroyed.
 * The constructor makes a pipe. spawn runs the program with the pipe's write end as standard
 * output and the log file as standard error. readLine then waits for the line giving the service's
 * address, and the port is taken from that line. stop sends SIGTERM and reaps the child through
 * waitForExit, then sets pid_ to -1 so that later calls return -1 without signalling.
 */
#include "tests/service/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/test_util/temp_dir.h"

extern char** environ;

namespace quorin::test {
namespace {

// Only a guard against a hang: a healthy service answers in a fraction of this.
constexpr std::chrono::seconds kPatience{60};

// Reads one line from `fd`; empty at end of input or when nothing comes within kPatience.
std::string readLine(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    char c = 0;
    // The one-second poll timeout lets the deadline be rechecked while nothing arrives; a line
    // still unfinished at the deadline is returned as far as it got.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) {
            continue;
        }
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of input or a read error ends the line early; the newline itself is not kept.
        if (got <= 0 || c == '\n') {
            break;
        }
        line += c;
    }
    return line;
}

int waitForExit(pid_t pid) {
    int status = 0;
    // Retries when a signal interrupts the wait; any other failure gives -1, as does a child ended
    // by a signal.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t spawn(const std::vector<std::string>& arguments, const std::filesystem::path& logFile,
            const std::optional<OpenFilesLimit>& openFiles,
            const std::vector<std::string>& launcher, int outputFd, int pipeReadFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeReadFd);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The launcher comes first, then prlimit when a limit is given, then the service: soft 64 and
    // hard 128 add "/usr/bin/prlimit --nofile=64:128 --".
    std::vector<std::string> argv = launcher;
    if (openFiles) {
        argv.insert(argv.end(), {"/usr/bin/prlimit",
                                 "--nofile=" + std::to_string(openFiles->soft) + ":" +
                                     std::to_string(openFiles->hard),
                                 "--"});
    }
    argv.push_back(serviceProgram().string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.insert(argv.end(), {"--port", "0"});
    std::vector<char*> pointers;
    for (std::string& argument : argv) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn searches no PATH, so the first word must be a path; the file actions are freed
    // whether or not the start succeeded.
    const int error = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    return pid;
}

}  // namespace

std::filesystem::path serviceProgram() {
    return QUORIN_CLOUD_SERVICE_PATH;
}

ServiceProcess::ServiceProcess(const std::vector<std::string>& arguments,
                               std::filesystem::path logFile,
                               std::optional<OpenFilesLimit> openFiles,
                               const std::vector<std::string>& launcher)
    : logFile_(std::move(logFile)) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    try {
        pid_ = spawn(arguments, logFile_, openFiles, launcher, pipeFds[1], pipeFds[0]);
    } catch (...) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        throw;
    }
    ::close(pipeFds[1]);
    const std::string line = readLine(pipeFds[0]);
    ::close(pipeFds[0]);
    const std::size_t colon = line.rfind(':');
    if (!line.starts_with("listening on https://") || colon == std::string::npos) {
        // A throwing constructor runs no destructor, so the child is ended here before the
        // exception leaves.
        stop();
        throw std::runtime_error("the service did not start; it said: " + log());
    }
    port_ = static_cast<unsigned short>(std::stoul(line.substr(colon + 1)));
}

ServiceProcess::~ServiceProcess() {
    stop();
}

std::string ServiceProcess::baseUrl() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

std::string ServiceProcess::log() const {
    return readFile(logFile_);
}

int ServiceProcess::stop() {
    if (pid_ < 0) {
        return -1;
    }
    ::kill(pid_, SIGTERM);
    const int exitCode = waitForExit(pid_);
    pid_ = -1;
    return exitCode;
}

std::unique_ptr<ServiceProcess> ServiceProcess::forFileSets(const std::filesystem::path& folder,
                                                            const std::filesystem::path& data,
                                                            const std::vector<std::string>& more) {
    std::vector<std::string> arguments{"--data", data.string(), "--password-file",
                                       (folder / "password").string(), "--ca-out",
                                       (folder / "ca.pem").string(), "--threads", "2"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return std::make_unique<ServiceProcess>(arguments, folder / "service.log");
}

}  // namespace quorin::test
