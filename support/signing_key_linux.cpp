#include "support/signing_key.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

#include "support/md5_digest.h"

namespace quorin::common::cloud {
namespace {

constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("Ed25519: " + what);
}

const unsigned char* bytesOf(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

std::string rawPublicKeyOf(EVP_PKEY* key) {
    std::string raw(kPublicKeySize, '\0');
    std::size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size) !=
            1 ||
        size != kPublicKeySize) {
        fail("cannot read the public key");
    }
    return raw;
}

Key readPrivateKey(std::string_view pem) {
    const std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        fail("out of memory");
    }
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        fail("the key is not an Ed25519 private key in PEM");
    }
    return key;
}

}  // namespace

SigningKeyPair generateSigningKey() {
    const std::unique_ptr<EVP_PKEY_CTX, ContextDeleter> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* generated = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &generated) != 1) {
        fail("cannot generate a key");
    }
    const Key key(generated);
    const std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        fail("cannot write the private key");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    SigningKeyPair pair;
    pair.privateKeyPem.assign(data, static_cast<std::size_t>(size));
    pair.publicKeyText = publicKeyText(rawPublicKeyOf(key.get()));
    return pair;
}

std::string publicKeyTextOf(std::string_view privateKeyPem) {
    const Key key = readPrivateKey(privateKeyPem);
    return publicKeyText(rawPublicKeyOf(key.get()));
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256: cannot digest");
    }
    return lowerHex(digest, size);
}

std::string signMessage(std::string_view privateKeyPem, std::string_view message) {
    const Key key = readPrivateKey(privateKeyPem);
    const DigestContext context(EVP_MD_CTX_new());
    std::string signature(kSignatureSize, '\0');
    std::size_t size = signature.size();
    // Ed25519 takes the message whole (no separate digest): the one-shot call.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       bytesOf(message), message.size()) != 1 ||
        size != kSignatureSize) {
        fail("cannot sign");
    }
    return signature;
}

bool verifyMessage(std::string_view rawPublicKey, std::string_view message,
                   std::string_view signature) {
    if (rawPublicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) {
        return false;
    }
    const Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(rawPublicKey),
                                              rawPublicKey.size()));
    const DigestContext context(EVP_MD_CTX_new());
    if (!key || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(context.get(), bytesOf(signature), signature.size(), bytesOf(message),
                            message.size()) == 1;
}

}  // namespace quorin::common::cloud
