#pragma once

// MD5 digest of a file, with progress: the check that decides whether a downloaded file is kept.
//
// Use: Md5Digest(monitor), updateFromFile(path), finalize(), hexDigest().
// updateFromFile reports Notice "md5://<path>" with (0, 0) at the start and with (bytes read,
// file size) after every 1,024-byte block; a read that stops before the end of the file is
// reported as "md5: Bad bit is set while reading" and the digest covers what was read. The
// monitor's answers are not looked at: a check runs to its end. The transforms are the system's
// crypto library's: OpenSSL on Linux, CNG on Windows.
//
// A listing may give a file's SHA-256 as well; withSha256() has the same pass over the bytes
// compute it too, so a file is never read twice for its two digests.

#include <cstddef>
#include <memory>
#include <string>

#include "support/progress_monitor.h"

namespace quorin::common::cloud {

// `count` bytes as lower-case hexadecimal digits, two per byte: how digests are written.
std::string lowerHex(const unsigned char* bytes, std::size_t count);

class Md5Digest {
public:
    // Contract: `monitor` is not null.
    explicit Md5Digest(std::shared_ptr<ProgressMonitor> monitor);
    ~Md5Digest();
    Md5Digest(const Md5Digest&) = delete;
    Md5Digest& operator=(const Md5Digest&) = delete;

    // Computes the SHA-256 of the same bytes as well. Call before the first update.
    void withSha256();
    // Adds bytes. Ignored once finalized.
    void update(const void* data, std::size_t length);
    // Adds the whole content of the file at the UTF-8 path `path`. Throws
    // std::filesystem::filesystem_error when the file's size cannot be read (e.g. no such file).
    void updateFromFile(const std::string& path);
    // Completes the digest; later calls do nothing.
    void finalize();
    // 32 lower-case hex digits once finalized; empty before.
    std::string hexDigest() const;
    // 64 lower-case hex digits once finalized with withSha256(); empty otherwise.
    std::string hexSha256() const;

private:
    // The library's running digests; each system's file defines it.
    struct Contexts;

    std::shared_ptr<ProgressMonitor> monitor_;
    std::unique_ptr<Contexts> contexts_;
    bool withSha256_ = false;
    unsigned char digest_[16] = {};
    unsigned char sha256_[32] = {};
    bool finalized_ = false;
};

}  // namespace quorin::common::cloud
