/*
 * Runs a helper program without a shell and keeps everything it printed. posix_spawn starts the
 * child with its standard output and standard error both redirected onto the write end of one
 * pipe. The parent drops its own write end, reads the pipe until end of file and only then reaps
 * the child, so a child that fills the pipe can never block against a parent that is waiting for
 * it. findOnPath finds the helper first by scanning PATH for an executable, non-directory entry.
 */
#include "tools/stamp/captured_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "platform/file_descriptor.h"

// Handed to posix_spawn so that the child inherits this process's environment.
extern char** environ;

namespace quorin::stamp {
namespace {

// Owns a posix_spawn_file_actions_t from init to destroy; copying is deleted so the object is
// never destroyed twice.
class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }

    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

// posix_spawn returns its error number instead of setting errno, so the caller passes whichever
// one applies.
std::runtime_error startFailure(const std::filesystem::path& program, int error) {
    return std::runtime_error("cannot start " + program.string() + ": " + std::strerror(error));
}

// Retries reads interrupted by a signal. End of file or any other error ends the loop, returning
// what was read so far.
std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            return text;
        }
    }
}

// Gives -1 both when waitpid itself fails and when the child ended by a signal rather than by
// exit.
int waitFor(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// An empty PATH entry stands for the current folder, as the shell treats it. An unset PATH gives
// no folders and so nullopt. Directories are skipped because execute permission on a folder also
// passes access().
std::optional<std::filesystem::path> findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::filesystem::path candidate =
            std::filesystem::path(folder.empty() ? "." : folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

CapturedRun runCaptured(const std::filesystem::path& program,
                        const std::vector<std::string>& arguments) {
    int ends[2];
    // Close-on-exec keeps both pipe ends out of the child; the dup2 onto 1 and 2 gives the child
    // copies without that flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw startFailure(program, errno);
    }
    const platform::FileDescriptor reading(ends[0]);
    platform::FileDescriptor writing(ends[1]);
    SpawnActions actions;
    ::posix_spawn_file_actions_adddup2(actions.get(), writing.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), writing.get(), STDERR_FILENO);

    // argv[0] is the program's own path. words must outlive argv, whose pointers point into its
    // strings.
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    pid_t child = 0;
    // The path is used as given, with no PATH search, which is why findOnPath comes first.
    const int spawned =
        ::posix_spawn(&child, program.c_str(), actions.get(), nullptr, argv.data(), environ);
    if (spawned != 0) {
        throw startFailure(program, spawned);
    }
    // Our copy of the writing end must go, or the reader never sees the end of the output.
    writing.close();
    CapturedRun run;
    // Reading to end of file before waiting is what prevents a deadlock on a full pipe.
    run.output = readAll(reading.get());
    run.exitCode = waitFor(child);
    return run;
}

}  // namespace quorin::stamp
