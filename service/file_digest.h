#pragma once

// What identifies a served file's content, and its digests.
//
// A file counts as the same while its device, inode, size, modification time and change time
// are: any change to its content moves at least one of them, and the change time cannot be set
// back by the file's owner. Digests are only ever used for the identity they were computed for.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <stop_token>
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

// `count` bytes as lower-case hexadecimal digits, two per byte.
std::string lowerHex(const unsigned char* bytes, std::size_t count);

// Lower-case hexadecimal: 32 digits of MD5, 64 of SHA-256.
struct FileDigests {
    std::string md5;
    std::string sha256;

    bool operator==(const FileDigests&) const = default;
};

// MD5 and SHA-256 of everything in the open file `fd`, from offset 0 on, in one pass over the
// bytes. Empty when `stop` is requested before the end. Throws std::system_error on a read
// error.
std::optional<FileDigests> digestsOfFile(int fd, std::stop_token stop = {});

}  // namespace quorin::service
