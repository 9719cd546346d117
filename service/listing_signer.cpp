/*
 * Makes the signature documents of listings with an Ed25519 private key loaded from a PEM file or
 * PEM text. fromFile reads the key file through one checked descriptor, hands the text to fromPem
 * and wipes it afterwards. fromPem refuses any key but Ed25519, and then the constructor derives
 * the key id and the public key text. document hashes the listing, builds the signed message from
 * the same values it then writes as JSON, and signs the message through sign, which makes a fresh
 * OpenSSL context on each call.
 */
#include "service/listing_signer.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "service/file_digest.h"
#include "service/json_text.h"
#include "service/unique_fd.h"

namespace quorin::service {
namespace {

using DigestContextPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX_free>>;

// The format number goes both into the signed message and into the document.
constexpr std::uint64_t kFormat = 2;
// Eight bytes of the SHA-256 give a key id of 16 hex digits.
constexpr std::size_t kKeyIdBytes = 8;
// A key file is read into a buffer of this many bytes.
constexpr std::size_t kMaxKeyFileSize = 16 * 1024;

const unsigned char* bytesOf(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

std::string base64Of(std::string_view bytes) {
    // EVP_EncodeBlock writes 4 characters for every 3 bytes begun, plus a terminating zero that
    // the returned size leaves out: 32 bytes give 4 × 11 = 44 characters in a 45-byte buffer.
    std::vector<unsigned char> text(4 * ((bytes.size() + 2) / 3) + 1);
    const int size = EVP_EncodeBlock(text.data(), bytesOf(bytes), static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(size));
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("cannot digest the listing");
    }
    return lowerHex(digest, size);
}

std::string rawPublicKeyOf(EVP_PKEY* key) {
    // Ed25519 public keys are 32 bytes, and fromPem checks the key type before the constructor
    // calls this.
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1) {
        throw std::runtime_error("cannot read the signing key's public half");
    }
    return std::string(reinterpret_cast<const char*>(raw), size);
}

// The file's content, read through one descriptor whose permissions were checked first.
std::string readPrivateFile(const std::filesystem::path& file) {
    // O_NOFOLLOW refuses a link as the file itself. The checks below run fstat on this descriptor,
    // so they look at the very file that is then read.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw std::runtime_error("cannot read the signing key file " + file.string());
    }
    // Others may neither read nor write the file, and the group may not write it; reading by the
    // group is let through.
    if ((status.st_mode & (S_IROTH | S_IWOTH | S_IWGRP)) != 0) {
        throw std::runtime_error("the signing key file " + file.string() +
                                 " may be read or changed by others; allow its owner (and at "
                                 "most reading by its group), e.g. chmod 600");
    }
    std::string content(kMaxKeyFileSize, '\0');
    const ssize_t got = ::read(fd.get(), content.data(), content.size());
    if (got < 0) {
        throw std::runtime_error("cannot read the signing key file " + file.string());
    }
    // The content is cut to the number of bytes that the single read returned.
    content.resize(static_cast<std::size_t>(got));
    return content;
}

}  // namespace

ListingSigner::ListingSigner(KeyPtr key, std::chrono::seconds lifetime)
    : key_(std::move(key)), lifetime_(lifetime) {
    const std::string raw = rawPublicKeyOf(key_.get());
    // The key id is the first 16 of the 64 hex digits of the raw public key's SHA-256.
    keyId_ = sha256Hex(raw).substr(0, 2 * kKeyIdBytes);
    publicKeyText_ = "ed25519:" + base64Of(raw);
}

ListingSigner ListingSigner::fromFile(const std::filesystem::path& keyFile,
                                      std::chrono::seconds lifetime) {
    // Errors from readPrivateFile already name the file and are thrown before the try.
    std::string pem = readPrivateFile(keyFile);
    try {
        ListingSigner signer = fromPem(pem, lifetime);
        // The PEM text is wiped on both ways out, and a failure is thrown again with the file's
        // name in front.
        OPENSSL_cleanse(pem.data(), pem.size());
        return signer;
    } catch (const std::exception& error) {
        OPENSSL_cleanse(pem.data(), pem.size());
        throw std::runtime_error("the signing key file " + keyFile.string() + ": " + error.what());
    }
}

ListingSigner ListingSigner::fromPem(std::string_view privateKeyPem,
                                     std::chrono::seconds lifetime) {
    const BioPtr bio(BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())));
    KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        throw std::runtime_error("it holds no Ed25519 private key in PEM (make one with "
                                 "quorin-stamp keygen)");
    }
    return ListingSigner(std::move(key), lifetime);
}

std::string ListingSigner::document(std::string_view refid, std::string_view listing,
                                    std::chrono::system_clock::time_point issued) const {
    // Each field is one line of the signed message, so a line feed or another control character in
    // the refid would change its lines.
    for (const char c : refid) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            throw std::runtime_error("a reference id with a control character cannot be signed");
        }
    }
    const auto issuedSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(issued.time_since_epoch()).count();
    // Times before the Unix epoch count as 0. For example, issued at 1000 s with a 30-day
    // lifetime, expires is 1000 + 2592000 = 2593000.
    const auto issuedAt = static_cast<std::uint64_t>(std::max<std::int64_t>(issuedSeconds, 0));
    const std::uint64_t expiresAt = issuedAt + static_cast<std::uint64_t>(lifetime_.count());
    const std::string digest = sha256Hex(listing);
    // The message and the JSON take the same issuedAt, expiresAt and digest, so a downloader can
    // rebuild the signed message from the document.
    const std::string message = "quorin-listing-signature\nformat " + std::to_string(kFormat) +
                                "\nrefid " + std::string(refid) + "\nissued " +
                                std::to_string(issuedAt) + "\nexpires " +
                                std::to_string(expiresAt) + "\nlisting-sha256 " + digest + "\n";
    JsonWriter writer;
    writer.beginObject()
        .member("format", kFormat)
        .member("keyid", keyId_)
        .member("refid", refid)
        .member("issued", issuedAt)
        .member("expires", expiresAt)
        .member("listing-sha256", digest)
        .member("signature", base64Of(sign(message)))
        .endObject();
    // The document ends with a line feed.
    return writer.text() + "\n";
}

std::string ListingSigner::sign(std::string_view message) const {
    // A fresh context is made on each call, so calls share only the key.
    const DigestContextPtr context(EVP_MD_CTX_new());
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    // Ed25519 signs the message in one step with no separate digest, hence the null digest type
    // and the single EVP_DigestSign; its signatures are 64 bytes.
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &size, bytesOf(message), message.size()) != 1) {
        throw std::runtime_error("signing the listing failed");
    }
    return std::string(reinterpret_cast<const char*>(signature), size);
}

}  // namespace quorin::service
