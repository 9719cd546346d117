#pragma once

// The local file a download writes. It digests the bytes as they are written, so that a fresh
// download need not be read back from disk for its MD5 check: the check then costs nothing after
// the last byte arrives. Whether the digest may stand for the file is for the caller to decide
// (intact() and the file's size).

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace quorin::common::cloud {

class DownloadTarget : public std::ostream {
public:
    // Opens `path` for binary writing. The file may have other names (a delivered installer
    // folder holds the verified files as hard links), and those must never change: a fresh file
    // is a new one, made after whatever stood at `path` was unlinked (never opened through a
    // link, never truncated); `append` writes on only to a plain file that has no other name,
    // and fails (intact() false, with the reason) otherwise.
    DownloadTarget(const std::string& path, bool append);
    ~DownloadTarget() override;
    DownloadTarget(const DownloadTarget&) = delete;
    DownloadTarget& operator=(const DownloadTarget&) = delete;

    bool isOpen() const;
    // Flushes and closes; later calls do nothing.
    void close();
    // Bytes this object wrote to the file.
    std::uint64_t written() const;
    // Whether the file was opened, every byte handed over was written and closing succeeded.
    bool intact() const;
    // Why the file was not intact (the system's error text, such as "No space left on device");
    // empty while nothing failed.
    std::string failure() const;
    // MD5 of the bytes this object wrote, 32 lower-case hex digits. Call after close(), and only
    // for a file opened without `append`: appended bytes are not digested.
    std::string hexDigest();
    // Has the bytes written from now on digested by SHA-256 as well; call before writing.
    void withSha256();
    // Their SHA-256, 64 lower-case hex digits; the same conditions as hexDigest(), and empty
    // without withSha256().
    std::string hexSha256();

private:
    class Buffer;
    std::unique_ptr<Buffer> buffer_;
};

}  // namespace quorin::common::cloud
