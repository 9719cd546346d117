#include "tests/support/sha256_text.h"

#include <gcrypt.h>

#include <stdexcept>

namespace quorin::test {

std::string sha256Hex(const std::string& data) {
    // The one-shot digest needs no more of libgcrypt's start than its version check.
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
        throw std::runtime_error("libgcrypt is older than the one built against");
    }
    unsigned char digest[32];
    gcry_md_hash_buffer(GCRY_MD_SHA256, digest, data.data(), data.size());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0f];
    }
    return hex;
}

}  // namespace quorin::test
