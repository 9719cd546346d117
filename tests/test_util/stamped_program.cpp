/*
 * Runs the stamp tool to write a stamped copy of the downloader into a folder, then writes
 * trusted-roots.pem and a logger file beside it and returns the copy's path.
 */
#include "tests/test_util/stamped_program.h"

#include <stdexcept>

#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {

namespace fs = std::filesystem;

fs::path stampedProgram(const fs::path& stampTool, const fs::path& bootstrap,
                        const fs::path& folder, const std::vector<std::string>& stampOptions,
                        const std::string& trustedRootsPem) {
    fs::create_directories(folder);
    const fs::path copy = folder / "bootstrap";
    // The tool gets the source, the destination, then the stamp options in their order, and runs
    // with the folder as its working folder.
    std::vector<std::string> arguments{bootstrap.string(), copy.string()};
    arguments.insert(arguments.end(), stampOptions.begin(), stampOptions.end());
    const ProgramResult stamp = runProgram(stampTool, arguments, folder);
    if (stamp.exitCode != 0) {
        throw std::runtime_error("stamping failed: " + stamp.standardError);
    }
    writeFile(folder / "trusted-roots.pem", trustedRootsPem);
    writeFile(folder / "logger", "file = cloud.log\nlevel = INFO\n");
    return copy;
}

}  // namespace quorin::test
