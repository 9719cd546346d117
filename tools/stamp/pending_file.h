#pragma once

// A file written beside its final name and renamed into place only once it is whole: a run that
// fails leaves nothing under the final name, and its temporary goes too.

#include <filesystem>
#include <string>

namespace quorin::stamp {

class PendingFile {
public:
    // The temporary is `final` with `suffix` appended; one left by an earlier run is removed.
    PendingFile(const std::filesystem::path& final, const std::string& suffix);
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    const std::filesystem::path& path() const { return temporary_; }

    // Writes `content` to the temporary. Throws std::runtime_error when it cannot.
    void write(const std::string& content) const;

    // Gives the temporary `permissions` and renames it to the final name.
    void commit(std::filesystem::perms permissions);

private:
    std::filesystem::path final_;
    std::filesystem::path temporary_;
    bool committed_ = false;
};

}  // namespace quorin::stamp
