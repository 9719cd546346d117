#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace quorin::platform {
namespace {

// Owns the steps the child takes between fork and exec.
class FileActions {
public:
    FileActions() { ready_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() {
        if (ready_) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }

    bool ready() const { return ready_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ready_ = false;
};

// Owns the attributes the child is started with.
class SpawnAttributes {
public:
    SpawnAttributes() { ready_ = ::posix_spawnattr_init(&attributes_) == 0; }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() {
        if (ready_) {
            ::posix_spawnattr_destroy(&attributes_);
        }
    }

    bool ready() const { return ready_; }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    bool ready_ = false;
};

// The child keeps only standard input, output and error: the downloader's sockets, log file and
// half-written downloads are none of the started program's business, and a socket held open by it
// would keep a connection alive after the downloader has gone. Closing from 3 up catches the
// descriptors other threads open without O_CLOEXEC while this one spawns.
bool prepareFileActions(FileActions& actions, bool discardStreams) {
    if (!actions.ready() || ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) != 0) {
        return false;
    }
    if (!discardStreams) {
        return true;
    }
    return ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY,
                                              0) == 0 &&
           ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY,
                                              0) == 0 &&
           ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY,
                                              0) == 0;
}

// A session of its own keeps the program alive when the downloader's terminal or process group
// goes away. Signal dispositions and masks would otherwise carry over from the spawning thread
// (an ignored SIGPIPE, signals blocked in worker threads) and surprise the program.
bool prepareAttributes(SpawnAttributes& attributes) {
    if (!attributes.ready()) {
        return false;
    }
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    const auto flags =
        static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    return ::posix_spawnattr_setsigdefault(attributes.get(), &all) == 0 &&
           ::posix_spawnattr_setsigmask(attributes.get(), &none) == 0 &&
           ::posix_spawnattr_setflags(attributes.get(), flags) == 0;
}

// posix_spawn wants writable pointers but never writes through them.
std::vector<char*> pointersTo(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const std::string& argument : argv) {
        pointers.push_back(const_cast<char*>(argument.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Collects the child's exit status on a thread of its own, so the caller does not wait and the
// child does not stay a zombie for the rest of the downloader's life.
void reapInBackground(pid_t child) {
    try {
        std::thread([child] {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the child stays a zombie until the downloader exits and init
        // reaps it. That is harmless, and the program did start.
    }
}

}  // namespace

bool startDetached(const std::vector<std::string>& argv, const StartOptions& options,
                   std::error_code* why) {
    const auto fail = [why](int error) {
        if (why != nullptr) {
            *why = std::error_code(error, std::generic_category());
        }
        return false;
    };
    if (argv.empty() || argv.front().empty()) {
        return fail(ENOENT);
    }
    FileActions actions;
    SpawnAttributes attributes;
    if (!prepareFileActions(actions, options.discardStreams) || !prepareAttributes(attributes)) {
        return fail(ENOMEM);  // their only failure
    }
    const std::vector<char*> pointers = pointersTo(argv);
    const auto spawn = options.searchPath ? ::posix_spawnp : ::posix_spawn;
    pid_t child = 0;
    // glibc's posix_spawn waits until the child has called exec and returns exec's error, so a
    // zero here means the program itself is running, not just a copy of the downloader.
    if (const int error = spawn(&child, argv.front().c_str(), actions.get(), attributes.get(),
                                pointers.data(), environ);
        error != 0) {
        return fail(error);
    }
    reapInBackground(child);
    return true;
}

void openAddress(const std::string& address) {
    if (!isWebAddress(address)) {
        return;
    }
    startDetached({"xdg-open", address}, {.searchPath = true, .discardStreams = true});
}

void openFolder(const std::filesystem::path& folder) {
    startDetached({"xdg-open", folder.string()}, {.searchPath = true, .discardStreams = true});
}

}  // namespace quorin::platform
