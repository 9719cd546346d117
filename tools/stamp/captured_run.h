#pragma once

// Runs a helper program to its end and keeps what it said, for the tool's own error messages.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorin::stamp {

struct CapturedRun {
    int exitCode = -1;   // -1 when it did not exit normally
    std::string output;  // standard output and standard error, interleaved as written
};

// The first executable `name` in the folders of PATH, or nullopt.
std::optional<std::filesystem::path> findOnPath(const std::string& name);

// Runs `program` with `arguments`, without a shell, in our environment. Throws
// std::runtime_error when it cannot be started.
CapturedRun runCaptured(const std::filesystem::path& program,
                        const std::vector<std::string>& arguments);

}  // namespace quorin::stamp
