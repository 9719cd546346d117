#pragma once

// Runs a program to its end without a shell and collects what it wrote.

#include <filesystem>
#include <string>
#include <vector>

namespace quorin::test {

struct ProgramResult {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string standardOutput;
    std::string standardError;
};

// Runs `program` with `arguments` in `workingFolder`, with the current environment.
ProgramResult runProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingFolder);

}  // namespace quorin::test
