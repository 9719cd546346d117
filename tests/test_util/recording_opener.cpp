/*
 * Makes a folder holding a shell script named xdg-open that appends each argument it gets, one per
 * line, to a log beside the folder. searchPath puts that folder first on PATH, and opened reads
 * the log back.
 */
#include "tests/test_util/recording_opener.h"

#include <cstdlib>

#include "tests/test_util/temp_dir.h"

namespace quorin::test {
namespace fs = std::filesystem;

RecordingOpener::RecordingOpener(fs::path folder)
    : folder_(std::move(folder)), log_(folder_.string() + ".log") {
    fs::create_directories(folder_);
    writeFile(folder_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log_.string() + "'\n");
    fs::permissions(folder_ / "xdg-open", fs::perms::owner_all, fs::perm_options::add);
}

std::string RecordingOpener::searchPath() const {
    const char* path = std::getenv("PATH");
    // With PATH unset, falls back to /usr/bin:/bin so the usual tools stay reachable.
    return folder_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

std::string RecordingOpener::opened() const {
    return fs::exists(log_) ? readFile(log_) : "";
}

}  // namespace quorin::test
