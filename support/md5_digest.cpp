#include "support/md5_digest.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <vector>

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
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0x0f];
    }
    return hex;
}

void Md5Digest::ContextDeleter::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

Md5Digest::Md5Digest(std::shared_ptr<ProgressMonitor> monitor)
    : monitor_(std::move(monitor)), context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr) != 1) {
        throw std::bad_alloc();
    }
}

Md5Digest::~Md5Digest() = default;

void Md5Digest::withSha256() {
    if (sha256Context_) {
        return;
    }
    sha256Context_.reset(EVP_MD_CTX_new());
    if (!sha256Context_ || EVP_DigestInit_ex(sha256Context_.get(), EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();
    }
}

void Md5Digest::update(const void* data, std::size_t length) {
    if (!finalized_ && length > 0) {
        EVP_DigestUpdate(context_.get(), data, length);
        if (sha256Context_) {
            EVP_DigestUpdate(sha256Context_.get(), data, length);
        }
    }
}

void Md5Digest::updateFromFile(const std::string& path) {
    const std::string text = kMd5Tag + path;
    monitor_->progress(Notice, 0, 0, text);
    const std::filesystem::path file(path);
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file));

    std::vector<char> streamBuffer(kStreamBufferSize);
    std::ifstream in;
    in.rdbuf()->pubsetbuf(streamBuffer.data(), static_cast<std::streamsize>(streamBuffer.size()));
    in.open(file, std::ios::binary);

    char block[kBlockSize];
    std::int64_t total = 0;
    while (in.is_open() && in.good()) {
        in.read(block, kBlockSize);
        const auto got = static_cast<std::size_t>(in.gcount());
        total += static_cast<std::int64_t>(got);
        monitor_->progress(Notice, total, size, text);
        update(block, got);
    }
    if (!in.is_open() || ((in.fail() || in.bad()) && !in.eof())) {
        monitor_->progress(Notice, 0, 0, kReadError);
    }
}

void Md5Digest::finalize() {
    if (finalized_) {
        return;
    }
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest_, &length);
    if (sha256Context_) {
        EVP_DigestFinal_ex(sha256Context_.get(), sha256_, &length);
    }
    finalized_ = true;
}

std::string Md5Digest::hexDigest() const {
    return finalized_ ? lowerHex(digest_, sizeof digest_) : std::string();
}

std::string Md5Digest::hexSha256() const {
    return finalized_ && sha256Context_ ? lowerHex(sha256_, sizeof sha256_) : std::string();
}

}  // namespace quorin::common::cloud
