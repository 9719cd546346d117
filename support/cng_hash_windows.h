#pragma once

// A running hash of Windows' CNG (bcrypt), the digests of the Windows build. Only the Windows
// files use it; the header itself needs no system header.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace quorin::common::cloud {

class CngHash {
public:
    enum class Algorithm { Md5, Sha256 };

    // Throws std::bad_alloc when CNG cannot start a hash.
    explicit CngHash(Algorithm algorithm);
    ~CngHash();
    CngHash(const CngHash&) = delete;
    CngHash& operator=(const CngHash&) = delete;

    void update(const void* data, std::size_t length);
    // The digest (16 bytes for MD5, 32 for SHA-256). Call once; no update after it.
    std::vector<unsigned char> finish();

    // The digest of `bytes` in one call.
    static std::vector<unsigned char> of(Algorithm algorithm, std::string_view bytes);

private:
    struct HashCloser {
        void operator()(void* hash) const;
    };

    std::unique_ptr<void, HashCloser> hash_;
    std::size_t size_;
};

}  // namespace quorin::common::cloud
