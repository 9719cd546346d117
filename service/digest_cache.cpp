#include "service/digest_cache.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace quorin::service {
namespace {

constexpr std::size_t kReadSize = 256 * 1024;
// A file rewritten while it is digested is read again, but not for ever.
constexpr int kMaxAttempts = 3;

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string hex(const unsigned char* bytes, unsigned length) {
    constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned index = 0; index < length; ++index) {
        text += kDigits[bytes[index] >> 4];
        text += kDigits[bytes[index] & 0x0F];
    }
    return text;
}

}  // namespace

FileIdentity identityOf(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim),
            nanoseconds(status.st_ctim)};
}

FileIdentity identityOf(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        throw std::system_error(errno, std::generic_category(), "fstat");
    }
    return identityOf(status);
}

std::string md5OfFile(int fd) {
    const std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("cannot set up an MD5 digest");
    }
    std::vector<char> buffer(kReadSize);
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (got == 0) {
            break;
        }
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
        offset += got;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return hex(digest, length);
}

std::shared_ptr<DigestCache::Entry> DigestCache::entryFor(const std::string& key) {
    const std::lock_guard lock(mutex_);
    auto& entry = entries_[key];
    if (!entry) {
        entry = std::make_shared<Entry>();
    }
    return entry;
}

std::string DigestCache::compute(int fd, FileIdentity& identity) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        std::string digest = md5OfFile(fd);
        {
            const std::lock_guard lock(mutex_);
            ++computations_;
        }
        const FileIdentity after = identityOf(fd);
        if (after == identity) {
            return digest;
        }
        identity = after;
    }
    throw std::runtime_error("the file keeps changing while its digest is computed");
}

std::string DigestCache::md5(const std::string& key, int fd) {
    const std::shared_ptr<Entry> entry = entryFor(key);
    // Held while computing, so other threads asking for this file wait for the result.
    const std::lock_guard lock(entry->mutex);
    FileIdentity identity = identityOf(fd);
    if (entry->identity != identity) {
        entry->md5 = compute(fd, identity);
        entry->identity = identity;
    }
    return entry->md5;
}

std::uint64_t DigestCache::computations() const {
    const std::lock_guard lock(mutex_);
    return computations_;
}

}  // namespace quorin::service
