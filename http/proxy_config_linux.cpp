/*
 * Runs gsettings to read the desktop proxy schema on Linux and builds the desktop part of
 * SystemProxyConfigSource from it. runForOutput spawns a program without a shell, collects its
 * standard output through a pipe under one deadline, and treats a non-zero exit as failure.
 * SpawnFileActions and ChildProcess free the spawn state and reap the child on every return.
 * GSettingsCommandReader parses that output, and ChangeAwareGSettingsReader wraps any reader and
 * returns its last answer again while the inputs recorded by settingsFingerprint stay unchanged.
 * The desktop lambda reads the proxy schema through that chain and turns the values into a
 * configuration for the URL.
 */
#include "http/proxy_config.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.h"

// The child gets the parent's environment, so gsettings sees the same backend, session bus and XDG
// variables that settingsFingerprint records.
extern char** environ;

namespace quorin::common::cloud {
namespace {

// The schema that every desktop lookup built in this file reads.
const std::string kProxySchema = "org.gnome.system.proxy";

using UniqueFd = platform::FileDescriptor;

// Owns a posix_spawn_file_actions_t from init to destroy; copying is deleted because two owners
// would destroy it twice.
class SpawnFileActions {
public:
    SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }

    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// A started child that is reaped whatever happens; one still running then is killed first, so
// that no zombie and no orphaned gsettings outlive a discovery run.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A pid of -1, set by wait, means the child is already reaped. Otherwise the child is killed
    // before it is reaped, and this is how a timed-out or abandoned gsettings is stopped.
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }

    // The exit status; -1 when it did not exit normally.
    int wait() {
        int status = 0;
        pid_t done = 0;
        // waitpid is repeated while a signal interrupts it; any other failure leaves done
        // negative, and the result is -1.
        do {
            done = ::waitpid(pid_, &status, 0);
        } while (done < 0 && errno == EINTR);
        // Cleared even when waitpid failed, so the destructor never kills or waits a second time.
        pid_ = -1;
        return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_;
};

// Standard output of `arguments` run without a shell; nullopt when it cannot be started, fails or
// overruns `timeLimit`.
std::optional<std::string> runForOutput(std::vector<std::string> arguments,
                                        std::chrono::milliseconds timeLimit) {
    int ends[2] = {-1, -1};
    // O_CLOEXEC keeps both ends out of the child; only the copy that dup2 puts on standard output
    // is inherited, because a dup2 target does not carry the flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);

    // In the child, standard input reads /dev/null, standard output goes to the pipe and standard
    // error is discarded, so gsettings never waits on a terminal and its warnings never mix into
    // the collected output.
    SpawnFileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    // argv points into the by-value copy of `arguments`, which lives until return, and ends with
    // the null entry that spawning requires.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp looks argv[0] up in PATH. On failure both pipe ends are closed by their owners,
    // and there is no child to reap.
    if (::posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ) != 0) {
        return std::nullopt;
    }
    // From here every return, the timeout ones included, passes through ChildProcess's destructor,
    // which kills and reaps a child that is still running.
    ChildProcess child(pid);
    writeEnd.close();  // so that the child's exit ends the output

    // The limit covers the whole run, not each read. Each poll waits only for the time left: with
    // 2000 ms and 1500 ms already spent, it waits at most 500 ms. The millisecond cast truncates,
    // so less than 1 ms left counts as expired.
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    std::string output;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd ready{readEnd.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the deadline passed with no data; any other poll error also gives up.
        if (polled <= 0) {
            return std::nullopt;
        }
        const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        // End of file: every writer has closed its end, and after the close above the only writer
        // is the child.
        if (got == 0) {
            break;
        }
        output.append(buffer, static_cast<std::size_t>(got));
    }
    // Output from a child that exits non-zero or is ended by a signal is discarded, even when the
    // output was complete.
    if (child.wait() != 0) {
        return std::nullopt;
    }
    return output;
}

}  // namespace

GSettingsCommandReader::GSettingsCommandReader(std::string program,
                                               std::chrono::milliseconds timeLimit)
    : program_(std::move(program)), timeLimit_(timeLimit) {}

std::optional<GSettingsValues> GSettingsCommandReader::readTree(const std::string& schema) {
    // The listing is parsed only when gsettings finished within the time limit and exited with
    // status 0.
    const std::optional<std::string> listing =
        runForOutput({program_, "list-recursively", schema}, timeLimit_);
    if (!listing) {
        return std::nullopt;
    }
    return parseGSettingsListing(*listing);
}

namespace {

// What `gsettings` would read the proxy settings from, as one comparable text.
std::string settingsFingerprint() {
    // Any difference in a variable, in a file's inode, size or nanosecond modification time, or a
    // file appearing or vanishing, changes the text.
    std::string fingerprint;
    for (const char* name : {"GSETTINGS_BACKEND", "GSETTINGS_SCHEMA_DIR", "XDG_CONFIG_HOME", "HOME",
                             "XDG_DATA_DIRS", "DCONF_PROFILE", "DBUS_SESSION_BUS_ADDRESS"}) {
        const char* value = std::getenv(name);
        // An unset variable and an empty one give the same line: an unset HOME yields "HOME=" and
        // a newline.
        fingerprint += std::string(name) + "=" + (value ? value : "") + '\n';
    }
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // XDG_CONFIG_HOME counts only when it is absolute. Otherwise HOME plus /.config is used, so a
    // HOME of /h gives /h/.config/dconf/user. With neither, the paths start at the root, as in
    // /dconf/user.
    const std::string config = configHome && *configHome == '/' ? configHome
                               : home                           ? std::string(home) + "/.config"
                                                                : std::string();
    const std::vector<std::string> files{
        config + "/dconf/user",    config + "/glib-2.0/settings/keyfile",
        "/etc/dconf/db",           "/etc/dconf/db/local",
        "/etc/dconf/profile/user", "/usr/share/glib-2.0/schemas/gschemas.compiled"};
    for (const std::string& file : files) {
        struct stat status {};
        if (::stat(file.c_str(), &status) == 0) {
            fingerprint += file + ":" + std::to_string(status.st_ino) + ":" +
                           std::to_string(status.st_size) + ":" +
                           std::to_string(status.st_mtim.tv_sec) + "." +
                           std::to_string(status.st_mtim.tv_nsec) + '\n';
        } else {
            fingerprint += file + ": none\n";
        }
    }
    return fingerprint;
}

}  // namespace

ChangeAwareGSettingsReader::ChangeAwareGSettingsReader(std::shared_ptr<GSettingsReader> reader)
    : reader_(std::move(reader)) {}

std::optional<GSettingsValues> ChangeAwareGSettingsReader::readTree(const std::string& schema) {
    // Taken before the read, so a change made while gsettings runs leaves a stored fingerprint
    // that no longer matches, and the next call reads again.
    std::string fingerprint = settingsFingerprint();
    // A failed read (nullopt) is stored and returned like any other answer until the schema or the
    // fingerprint changes.
    if (valid_ && schema == lastSchema_ && fingerprint == lastFingerprint_) {
        return lastValues_;
    }
    lastValues_ = reader_->readTree(schema);
    lastSchema_ = schema;
    lastFingerprint_ = std::move(fingerprint);
    valid_ = true;
    return lastValues_;
}

SystemProxyConfigSource::SystemProxyConfigSource()
    : SystemProxyConfigSource(processEnvironment(),
                              std::make_shared<ChangeAwareGSettingsReader>(
                                  std::make_shared<GSettingsCommandReader>())) {}

SystemProxyConfigSource::SystemProxyConfigSource(EnvironmentLookup environment,
                                                 std::shared_ptr<GSettingsReader> desktop)
    : environment_(std::move(environment)) {
    // Without a reader, desktop_ stays unset.
    if (desktop) {
        desktop_ = [desktop = std::move(desktop)](const std::string& url) {
            ProxyConfigReading reading;
            // When gsettings fails, or the settings give no configuration for the URL, the reading
            // is returned as it was default-constructed.
            if (const std::optional<GSettingsValues> values = desktop->readTree(kProxySchema)) {
                if (std::optional<ProxyConfiguration> fromDesktop =
                        desktopProxyConfiguration(url, *values)) {
                    reading.configuration = std::move(*fromDesktop);
                }
            }
            return reading;
        };
    }
}

}  // namespace quorin::common::cloud
