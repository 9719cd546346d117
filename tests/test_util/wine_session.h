#pragma once

// Windows programs run under Wine for a test: a Wine prefix of the test's own (its registry, its
// user folders), one wineserver kept running for it so that each program starts fast, and output
// that goes to files, never to a pipe (Wine's background processes would hold a pipe open and
// the reader would wait for ever). Every run has a time limit.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_util/run_program.h"

namespace quorin::test {

class WineSession {
public:
    // Uses the prefix in `prefix`, made first when missing, and starts its wineserver. Throws
    // std::runtime_error with Wine's output when Wine cannot make it. Programs show their windows
    // on the X `display` (":N"); with none, they have no desktop to show them on. A prefix's
    // desktop stays on the display it was first shown on while its wineserver runs: a prefix
    // whose programs show windows is used with that display alone.
    explicit WineSession(std::filesystem::path prefix, std::string display = {});
    WineSession(const WineSession&) = delete;
    WineSession& operator=(const WineSession&) = delete;
    // Stops the wineserver and every Windows program still running in the prefix.
    ~WineSession();

    // Runs the Windows `program` to its end, or kills it after `limit` (exitCode -1 then).
    ProgramResult run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::filesystem::path& workingFolder,
                      const EnvironmentChanges& changes = {},
                      std::chrono::seconds limit = std::chrono::seconds(180)) const;
    // Runs Wine's own `command` (e.g. "reg", "cmd") the same way.
    ProgramResult runBuiltIn(const std::vector<std::string>& command) const;

    // The Windows user's folders as Linux paths.
    std::filesystem::path desktop() const;
    std::filesystem::path localAppData() const;
    const std::filesystem::path& prefix() const { return prefix_; }

private:
    void make() const;
    EnvironmentChanges environment(const EnvironmentChanges& changes) const;
    std::filesystem::path userFolder() const;

    std::filesystem::path prefix_;
    std::string display_;
};

}  // namespace quorin::test
