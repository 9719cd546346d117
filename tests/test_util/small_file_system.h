#pragma once

// A file system of a chosen size (tmpfs) mounted on a folder for the life of the object, for
// tests of full disks and read-only folders. Mounting needs root (as CI runs); where it is not
// allowed, `mounted()` is false and the test should skip with `skipReason()`.

#include <cstdint>
#include <filesystem>
#include <string>

namespace quorin::test {

class SmallFileSystem {
public:
    // Makes `folder` when missing and mounts a tmpfs of `bytes` on it.
    SmallFileSystem(std::filesystem::path folder, std::uint64_t bytes);
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    // Unmounts (lazily, so that a file still open in the program under test cannot keep it).
    ~SmallFileSystem();

    bool mounted() const { return mounted_; }
    const std::string& skipReason() const { return skipReason_; }
    const std::filesystem::path& folder() const { return folder_; }

    // Makes the file system read-only (root ignores permission bits, so a read-only folder for a
    // program run as root must be a read-only mount). True on success.
    bool makeReadOnly();
    // Fills the file system up to `leftBytes` free bytes with a file named "filler".
    void fillLeaving(std::uint64_t leftBytes);

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string skipReason_;
};

}  // namespace quorin::test
