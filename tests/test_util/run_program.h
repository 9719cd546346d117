#pragma once

// Runs a program to its end without a shell and collects what it wrote.

#include <filesystem>
#include <map>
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

// Variables a child gets on top of (or instead of) ours, e.g. {{"DISPLAY", ":7"}}.
using EnvironmentChanges = std::map<std::string, std::string>;

// The same, with `changes` applied to the environment the program gets; ours stays as it is.
ProgramResult runProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingFolder,
                         const EnvironmentChanges& changes);

// Our environment with `changes` applied, as NAME=value entries for a child.
std::vector<std::string> environmentWith(const EnvironmentChanges& changes);

}  // namespace quorin::test
