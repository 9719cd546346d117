#pragma once

// A folder holding an `xdg-open` that only records its arguments, one per line: put first on
// PATH, it stands for the desktop's browser and file manager (also for Wine's, which hands web
// addresses to xdg-open).

#include <filesystem>
#include <string>

namespace quorin::test {

class RecordingOpener {
public:
    // Makes `folder` with the recording xdg-open in it, and its log beside it.
    explicit RecordingOpener(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }
    // PATH with the folder first.
    std::string searchPath() const;
    // Every argument xdg-open was given so far, one per line; empty when it never ran.
    std::string opened() const;

private:
    std::filesystem::path folder_;
    std::filesystem::path log_;
};

}  // namespace quorin::test
