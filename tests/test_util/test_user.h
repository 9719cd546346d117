#pragma once

// A desktop user of the test's own, for running the downloader: HOME in a temporary folder, no
// XDG folder variables, no proxy variables and no display (the program uses the terminal unless
// a test gives it one), English texts under LANG=en_US.UTF-8 (a locale the test machines do not
// generate, as on many real ones), and a recording `xdg-open` first on PATH. Everything is put
// back when the object goes.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_util/env_override.h"
#include "tests/test_util/recording_opener.h"

namespace quorin::test {

class TestUser {
public:
    // Makes `home` and, beside it, the folder of the recording xdg-open.
    explicit TestUser(std::filesystem::path home);
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    const std::filesystem::path& home() const { return home_; }
    // Where the downloader keeps the file set of `refid`.
    std::filesystem::path downloadFolder(const std::string& refid) const;
    // What the desktop holds: the installer folders made so far.
    std::vector<std::filesystem::path> installerFolders() const;
    // Every argument xdg-open was given so far, one per line; empty when it never ran.
    std::string opened() const;

private:
    EnvOverride env_;
    std::filesystem::path home_;
    RecordingOpener opener_;
};

}  // namespace quorin::test
