#include "support/cng_hash_windows.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <new>

namespace quorin::common::cloud {
namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// An algorithm provider is costly to open and may serve any number of hashes on any thread, so
// each is opened once and closed when the program ends.
class Provider {
public:
    explicit Provider(const wchar_t* algorithm) {
        if (!succeeded(BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, 0))) {
            handle_ = nullptr;
        }
    }
    ~Provider() {
        if (handle_ != nullptr) {
            BCryptCloseAlgorithmProvider(handle_, 0);
        }
    }
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    BCRYPT_ALG_HANDLE get() const { return handle_; }

private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

BCRYPT_ALG_HANDLE providerOf(CngHash::Algorithm algorithm) {
    static const Provider md5(BCRYPT_MD5_ALGORITHM);
    static const Provider sha256(BCRYPT_SHA256_ALGORITHM);
    return algorithm == CngHash::Algorithm::Md5 ? md5.get() : sha256.get();
}

std::size_t digestSize(CngHash::Algorithm algorithm) {
    return algorithm == CngHash::Algorithm::Md5 ? 16 : 32;
}

}  // namespace

void CngHash::HashCloser::operator()(void* hash) const { BCryptDestroyHash(hash); }

CngHash::CngHash(Algorithm algorithm) : size_(digestSize(algorithm)) {
    const BCRYPT_ALG_HANDLE provider = providerOf(algorithm);
    BCRYPT_HASH_HANDLE hash = nullptr;
    // No object buffer: CNG keeps the hash state itself.
    if (provider == nullptr ||
        !succeeded(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) {
        throw std::bad_alloc();
    }
    hash_.reset(hash);
}

CngHash::~CngHash() = default;

void CngHash::update(const void* data, std::size_t length) {
    // CNG counts in ULONG; larger pieces go in several calls.
    constexpr std::size_t kMaxPiece = 1u << 30;
    auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
    while (length > 0) {
        const std::size_t piece = std::min(length, kMaxPiece);
        BCryptHashData(hash_.get(), bytes, static_cast<ULONG>(piece), 0);
        bytes += piece;
        length -= piece;
    }
}

std::vector<unsigned char> CngHash::finish() {
    std::vector<unsigned char> digest(size_);
    if (!succeeded(BCryptFinishHash(hash_.get(), digest.data(), static_cast<ULONG>(digest.size()),
                                    0))) {
        throw std::bad_alloc();
    }
    return digest;
}

std::vector<unsigned char> CngHash::of(Algorithm algorithm, std::string_view bytes) {
    CngHash hash(algorithm);
    hash.update(bytes.data(), bytes.size());
    return hash.finish();
}

}  // namespace quorin::common::cloud
