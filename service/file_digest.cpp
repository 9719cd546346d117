/*
 * Computes a file's identity from its stat fields and the MD5 and SHA-256 digests of its bytes.
 * identityOf turns device, inode, size and the modification and change times into a FileIdentity,
 * with the times in nanoseconds. digestsOfFile reads the file in fixed-size chunks with pread from
 * offset 0 and feeds each chunk to two OpenSSL contexts, so the bytes are read only once for both
 * digests. startDigest and finishDigest set up and close those contexts, and lowerHex turns the
 * raw digest into text.
 */
#include "service/file_digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace quorin::service {
namespace {

// Large enough that the read calls cost little next to the hashing, small enough to stay in
// the processor's cache between the two digests.
constexpr std::size_t kReadSize = 256 * 1024;

std::int64_t nanoseconds(const timespec& time) {
    // Seconds are widened to 64 bits before the multiplication, so large times do not overflow;
    // for example, 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

Context startDigest(const EVP_MD* type) {
    Context context(EVP_MD_CTX_new());
    // When initialisation fails, the thrown exception destroys `context`, which frees the context
    // that was already allocated.
    if (!context || EVP_DigestInit_ex(context.get(), type, nullptr) != 1) {
        throw std::runtime_error("cannot set up a digest");
    }
    return context;
}

std::string finishDigest(EVP_MD_CTX* context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1) {
        throw std::runtime_error("cannot finish a digest");
    }
    // The length comes from OpenSSL, so MD5 gives 16 bytes and 32 digits, and SHA-256 gives 32
    // bytes and 64 digits.
    return lowerHex(digest, length);
}

}  // namespace

std::string lowerHex(const unsigned char* bytes, std::size_t count) {
    constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * count);
    for (std::size_t index = 0; index < count; ++index) {
        // The high nibble comes first; byte 0xA7 becomes "a7".
        text += kDigits[bytes[index] >> 4];
        text += kDigits[bytes[index] & 0x0F];
    }
    return text;
}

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

std::optional<FileDigests> digestsOfFile(int fd, std::stop_token stop) {
    const Context md5 = startDigest(EVP_md5());
    const Context sha256 = startDigest(EVP_sha256());
    std::vector<char> buffer(kReadSize);
    off_t offset = 0;
    for (;;) {
        // Stop is checked only between chunks, so a request takes effect at the next chunk
        // boundary at the latest.
        if (stop.stop_requested()) {
            return std::nullopt;
        }
        // pread takes its own offset and leaves the descriptor's position alone, so the digest
        // always starts at byte 0, whatever the caller did with `fd`.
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
        const auto size = static_cast<std::size_t>(got);
        if (EVP_DigestUpdate(md5.get(), buffer.data(), size) != 1 ||
            EVP_DigestUpdate(sha256.get(), buffer.data(), size) != 1) {
            throw std::runtime_error("cannot compute a digest");
        }
        // The offset advances by what was actually read, so a short read is simply continued on
        // the next turn.
        offset += got;
    }
    return FileDigests{finishDigest(md5.get()), finishDigest(sha256.get())};
}

}  // namespace quorin::service
