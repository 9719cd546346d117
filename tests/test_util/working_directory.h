#pragma once

// Runs the rest of a scope in another working directory ("cloud.ini" is looked up there) and
// goes back afterwards. Tests run single-threaded, so changing it is safe here.

#include <filesystem>

namespace quorin::test {

class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& folder)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~WorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path previous_;
};

}  // namespace quorin::test
