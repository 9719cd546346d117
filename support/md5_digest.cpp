/*
 * Feeds a file to the digest in 1,024-byte blocks read through a 256 KiB stream buffer, reporting
 * progress to the monitor after each block, and writes finished digests as hex. hexDigest and
 * hexSha256 give text only once finalized_ is set.
 */
#include "support/md5_digest.h"

#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "platform/utf8_path.h"

namespace quorin::common::cloud {
namespace {

constexpr std::size_t kBlockSize = 1024;
// The stream reads ahead in large chunks; the digest still sees 1,024-byte blocks.
constexpr std::size_t kStreamBufferSize = 256 * 1024;

constexpr const char* kMd5Tag = "md5://";
constexpr const char* kReadError = "md5: Bad bit is set while reading";

}  // namespace

std::string lowerHex(const unsigned char* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        // High nibble first: the byte 0xa5 gives "a5".
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0x0f];
    }
    return hex;
}

void Md5Digest::updateFromFile(const std::string& path) {
    const std::string text = kMd5Tag + path;
    monitor_->progress(Notice, 0, 0, text);
    const std::filesystem::path file = platform::pathFromUtf8(path);
    // Throws before the file is opened, so only the starting notice precedes the exception.
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file));

    std::vector<char> streamBuffer(kStreamBufferSize);
    std::ifstream in;
    // Set before open, since a file buffer may ignore a buffer given after the file is opened.
    in.rdbuf()->pubsetbuf(streamBuffer.data(), static_cast<std::streamsize>(streamBuffer.size()));
    in.open(file, std::ios::binary);

    char block[kBlockSize];
    std::int64_t total = 0;
    // A 2,500-byte file gives reads of 1024, 1024 and 452 bytes; a file of exactly 2,048 bytes
    // gives a third read of 0 bytes, reported again at 2048 and passed to update with length 0.
    while (in.is_open() && in.good()) {
        in.read(block, kBlockSize);
        const auto got = static_cast<std::size_t>(in.gcount());
        total += static_cast<std::int64_t>(got);
        monitor_->progress(Notice, total, size, text);
        update(block, got);
    }
    // Reaching the end sets eof and fail together, the normal ending; fail without eof, or a file
    // that never opened, is reported.
    if (!in.is_open() || ((in.fail() || in.bad()) && !in.eof())) {
        monitor_->progress(Notice, 0, 0, kReadError);
    }
}

std::string Md5Digest::hexDigest() const {
    return finalized_ ? lowerHex(digest_, sizeof digest_) : std::string();
}

std::string Md5Digest::hexSha256() const {
    return finalized_ && withSha256_ ? lowerHex(sha256_, sizeof sha256_) : std::string();
}

}  // namespace quorin::common::cloud
