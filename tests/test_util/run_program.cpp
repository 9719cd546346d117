/*
 * Starts a program with posix_spawn, sends its standard output and error to two files in a fresh
 * temporary folder, waits for it, then returns its exit status with both files' contents.
 * environmentWith builds the child's environment from the current one with the requested variables
 * replaced or added, leaving the caller's own environment as it is.
 */
#include "tests/test_util/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tests/test_util/temp_dir.h"

extern char** environ;

namespace quorin::test {

std::vector<std::string> environmentWith(const EnvironmentChanges& changes) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // A name is the text before the first '='. Names found in changes are dropped here and
        // appended below with their new values, so each changed name appears once.
        if (changes.count(text.substr(0, text.find('='))) == 0) {
            entries.push_back(text);
        }
    }
    for (const auto& [name, value] : changes) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

ProgramResult runProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingFolder) {
    return runProgram(program, arguments, workingFolder, {});
}

ProgramResult runProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingFolder,
                         const EnvironmentChanges& changes) {
    const TempDir outputs;
    const std::string outPath = (outputs / "stdout").string();
    const std::string errPath = (outputs / "stderr").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The files are opened in the child before the program starts; O_TRUNC gives each run empty
    // files.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());

    // argv[0] is the program's path. The char* vectors point into these strings, so the strings
    // must stay alive until posix_spawn returns.
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> argvPointers;
    for (std::string& argument : argv) {
        argvPointers.push_back(argument.data());
    }
    argvPointers.push_back(nullptr);
    std::vector<std::string> environment = environmentWith(changes);
    std::vector<char*> environmentPointers;
    for (std::string& entry : environment) {
        environmentPointers.push_back(entry.data());
    }
    environmentPointers.push_back(nullptr);

    pid_t pid = 0;
    const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argvPointers.data(),
                                  environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot start " + program.string());
    }
    int status = 0;
    // A wait interrupted by a signal is retried; any other failure throws.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("lost track of " + program.string());
        }
    }
    ProgramResult result;
    // A child ended by a signal, such as SIGKILL, gets -1; its output files are still read.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.standardOutput = readFile(outPath);
    result.standardError = readFile(errPath);
    return result;
}

}  // namespace quorin::test
