#pragma once

// MD5 digests of the served files, computed once and kept while the file stays the same.
//
// A file counts as the same while its device, inode, size, modification time and change time
// are; any change to its content moves at least one of them. Each file is digested by one
// thread at a time: a thread that needs a digest being computed waits for it rather than
// reading the file a second time, so a burst of listings right after start-up reads every
// file once. Entries stay for the life of the process: one small record per file ever listed.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorin::service {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& status);

// The identity of the open file `fd`. Throws std::system_error when fstat fails.
FileIdentity identityOf(int fd);

// MD5 of everything in the open file `fd`, read from offset 0 on, as 32 lower-case hexadecimal
// digits. Throws std::system_error on a read error.
std::string md5OfFile(int fd);

class DigestCache {
  public:
    // The MD5 digest of the open regular file `fd`, known by `key` (its resolved path).
    // Throws std::system_error on a read error, std::runtime_error when the file keeps changing
    // while it is being read.
    std::string md5(const std::string& key, int fd);

    // How many digests were computed by reading a file; lets tests see the cache work.
    std::uint64_t computations() const;

  private:
    struct Entry {
        std::mutex mutex;
        std::optional<FileIdentity> identity;
        std::string md5;
    };

    std::shared_ptr<Entry> entryFor(const std::string& key);
    std::string compute(int fd, FileIdentity& identity);

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;
    std::uint64_t computations_ = 0;
};

}  // namespace quorin::service
