#include "support/signing_key.h"

#include <windows.h>
#include <bcrypt.h>
#include <gcrypt.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "support/cng_hash_windows.h"
#include "support/md5_digest.h"

namespace quorin::common::cloud {
namespace {

constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSeedSize = 32;
constexpr std::size_t kSignatureSize = 64;

// PKCS #8 of an Ed25519 private key (RFC 8410): this DER prefix, then the 32-byte seed.
// (A literal with its length: it holds a zero byte.)
constexpr std::string_view kPrivateKeyPrefix{
    "\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16};
constexpr std::string_view kPemBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPemEnd = "-----END PRIVATE KEY-----";
constexpr std::size_t kPemLineLength = 64;

struct SexpReleaser {
    void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
struct MpiReleaser {
    void operator()(gcry_mpi_t mpi) const { gcry_mpi_release(mpi); }
};
struct ContextReleaser {
    void operator()(gcry_ctx_t context) const { gcry_ctx_release(context); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpReleaser>;
using Mpi = std::unique_ptr<gcry_mpi, MpiReleaser>;
using Context = std::unique_ptr<gcry_context, ContextReleaser>;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("Ed25519: " + what);
}

// libgcrypt wants its version checked before anything else, once per process. Secure memory is
// left off: the downloader holds only public keys, and the one private key the maker's tool reads
// is in ordinary strings anyway.
bool libraryReady() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) != 0) {
            ready = true;  // someone in this process has done it already
            return;
        }
        if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
            return;
        }
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        ready = true;
    });
    return ready;
}

int sizeOf(std::string_view bytes) { return static_cast<int>(bytes.size()); }

Sexp publicKeyExpression(std::string_view rawPublicKey) {
    gcry_sexp_t sexp = nullptr;
    gcry_sexp_build(&sexp, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                    sizeOf(rawPublicKey), rawPublicKey.data());
    return Sexp(sexp);
}

// Ed25519 hashes the message itself with SHA-512; the data names that hash and holds the message.
Sexp messageExpression(std::string_view message) {
    gcry_sexp_t sexp = nullptr;
    gcry_sexp_build(&sexp, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                    sizeOf(message), message.data());
    return Sexp(sexp);
}

Sexp signatureExpression(std::string_view signature) {
    const std::string_view r = signature.substr(0, kSignatureSize / 2);
    const std::string_view s = signature.substr(kSignatureSize / 2);
    gcry_sexp_t sexp = nullptr;
    gcry_sexp_build(&sexp, nullptr, "(sig-val(eddsa(r %b)(s %b)))", sizeOf(r), r.data(), sizeOf(s),
                    s.data());
    return Sexp(sexp);
}

// The seed of an Ed25519 private key in PEM: one PKCS #8 block, the lines of Base64 as they are.
std::string seedOfPem(std::string_view pem) {
    const std::size_t begin = pem.find(kPemBegin);
    const std::size_t end = pem.find(kPemEnd);
    if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
        fail("the key is not an Ed25519 private key in PEM");
    }
    std::string body;
    for (const char c : pem.substr(begin + kPemBegin.size(), end - begin - kPemBegin.size())) {
        if (std::isspace(static_cast<unsigned char>(c)) == 0) {
            body += c;
        }
    }
    const std::optional<std::string> der = base64Decode(body);
    if (!der || der->size() != kPrivateKeyPrefix.size() + kSeedSize ||
        !der->starts_with(kPrivateKeyPrefix)) {
        fail("the key is not an Ed25519 private key in PEM");
    }
    return der->substr(kPrivateKeyPrefix.size());
}

std::string pemOfSeed(std::string_view seed) {
    const std::string text = base64Encode(std::string(kPrivateKeyPrefix) + std::string(seed));
    std::string pem = std::string(kPemBegin) + '\n';
    for (std::size_t at = 0; at < text.size(); at += kPemLineLength) {
        pem += text.substr(at, kPemLineLength) + '\n';
    }
    return pem + std::string(kPemEnd) + '\n';
}

// The public key of a seed, as libgcrypt derives it on the curve's context.
std::string rawPublicKeyOf(std::string_view seed) {
    gcry_sexp_t sexp = nullptr;
    gcry_ctx_t context = nullptr;
    if (!libraryReady() ||
        gcry_sexp_build(&sexp, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                        sizeOf(seed), seed.data()) != 0) {
        fail("cannot read the private key");
    }
    const Sexp key(sexp);
    if (gcry_mpi_ec_new(&context, key.get(), nullptr) != 0) {
        fail("cannot read the private key");
    }
    const Context curve(context);
    const Mpi point(gcry_mpi_ec_get_mpi("q@eddsa", curve.get(), 1));
    unsigned int bits = 0;
    const void* data =
        point && gcry_mpi_get_flag(point.get(), GCRYMPI_FLAG_OPAQUE) != 0
            ? gcry_mpi_get_opaque(point.get(), &bits)
            : nullptr;
    if (data == nullptr || bits != 8 * kPublicKeySize) {
        fail("cannot read the public key");
    }
    return std::string(static_cast<const char*>(data), kPublicKeySize);
}

// The bytes of the value named `name` anywhere in `list`; empty when there is none.
std::string valueOf(gcry_sexp_t list, const char* name) {
    const Sexp token(gcry_sexp_find_token(list, name, 0));
    std::size_t length = 0;
    const char* data = token ? gcry_sexp_nth_data(token.get(), 1, &length) : nullptr;
    return data != nullptr ? std::string(data, length) : std::string();
}

std::string randomSeed() {
    std::string seed(kSeedSize, '\0');
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(seed.data()),
                        static_cast<ULONG>(seed.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
        fail("cannot generate a key");
    }
    return seed;
}

}  // namespace

SigningKeyPair generateSigningKey() {
    const std::string seed = randomSeed();
    SigningKeyPair pair;
    pair.publicKeyText = publicKeyText(rawPublicKeyOf(seed));
    pair.privateKeyPem = pemOfSeed(seed);
    return pair;
}

std::string publicKeyTextOf(std::string_view privateKeyPem) {
    return publicKeyText(rawPublicKeyOf(seedOfPem(privateKeyPem)));
}

std::string sha256Hex(std::string_view bytes) {
    const std::vector<unsigned char> digest = CngHash::of(CngHash::Algorithm::Sha256, bytes);
    return lowerHex(digest.data(), digest.size());
}

std::string signMessage(std::string_view privateKeyPem, std::string_view message) {
    const std::string seed = seedOfPem(privateKeyPem);
    const std::string rawPublicKey = rawPublicKeyOf(seed);
    gcry_sexp_t sexp = nullptr;
    if (gcry_sexp_build(&sexp, nullptr,
                        "(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))",
                        sizeOf(rawPublicKey), rawPublicKey.data(), sizeOf(seed),
                        seed.data()) != 0) {
        fail("cannot read the private key");
    }
    const Sexp key(sexp);
    const Sexp data = messageExpression(message);
    gcry_sexp_t result = nullptr;
    if (!data || gcry_pk_sign(&result, data.get(), key.get()) != 0) {
        fail("cannot sign");
    }
    const Sexp signature(result);
    // R and S are the two 32-byte halves of the signature, in the curve's own encoding.
    std::string bytes = valueOf(signature.get(), "r") + valueOf(signature.get(), "s");
    if (bytes.size() != kSignatureSize) {
        fail("cannot sign");
    }
    return bytes;
}

bool verifyMessage(std::string_view rawPublicKey, std::string_view message,
                   std::string_view signature) {
    if (rawPublicKey.size() != kPublicKeySize || signature.size() != kSignatureSize ||
        !libraryReady()) {
        return false;
    }
    const Sexp key = publicKeyExpression(rawPublicKey);
    const Sexp data = messageExpression(message);
    const Sexp halves = signatureExpression(signature);
    return key && data && halves && gcry_pk_verify(halves.get(), data.get(), key.get()) == 0;
}

}  // namespace quorin::common::cloud
