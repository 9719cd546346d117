#pragma once

// Signs the listing bodies the service sends with the maker's Ed25519 private key, so that a
// downloader stamped with the public key can tell a listing the maker stands behind from one a
// compromised host or mirror made up, one of another file set, or an old one. The signature
// travels as a document of its own, served at the listing's path with ".sig" appended:
//
//   {"format":2,"keyid":"<16 hex digits>","refid":"<refid>","issued":<Unix seconds>,
//    "expires":<Unix seconds>,"listing-sha256":"<64 hex digits>",
//    "signature":"<Base64 of the 64-byte signature>"}
//
// The signature covers exactly these lines, each ended by a line feed:
//
//   quorin-listing-signature
//   format 2
//   refid <refid>
//   issued <decimal>
//   expires <decimal>
//   listing-sha256 <SHA-256 of the listing's exact bytes, lower-case hex>
//
// The key id is the first 8 bytes of the SHA-256 of the 32-byte public key, in hex. Downloaders
// refuse a signature past its expiry (beyond a day's clock tolerance) and one older than the
// newest they accepted for the set: a published signature must be renewed before it expires.
// OpenSSL does the cryptography.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "service/openssl_handles.h"

namespace quorin::service {

class ListingSigner {
  public:
    // Reads the PEM private key in `keyFile`. Refuses (std::runtime_error naming the file) a
    // key that is not Ed25519, and a file that anyone but its owner and group can read or that
    // its group may write: a key others can read may already be someone else's.
    // Signatures hold for `lifetime` from the moment they are made.
    static ListingSigner fromFile(const std::filesystem::path& keyFile,
                                  std::chrono::seconds lifetime = kDefaultLifetime);
    // The same from PEM text, for tests.
    static ListingSigner fromPem(std::string_view privateKeyPem,
                                 std::chrono::seconds lifetime = kDefaultLifetime);

    static constexpr std::chrono::seconds kDefaultLifetime{30 * 24 * 60 * 60};

    // The signature document of the listing `listing` of the set `refid`, issued at `issued`.
    // Throws std::runtime_error for a refid with a control character. Safe from any thread.
    std::string document(
        std::string_view refid, std::string_view listing,
        std::chrono::system_clock::time_point issued = std::chrono::system_clock::now()) const;

    const std::string& keyId() const { return keyId_; }
    // "ed25519:<Base64 of the 32-byte public key>", as quorin-stamp keygen prints it and
    // downloaders are stamped with.
    const std::string& publicKeyText() const { return publicKeyText_; }
    std::chrono::seconds lifetime() const { return lifetime_; }

  private:
    ListingSigner(KeyPtr key, std::chrono::seconds lifetime);
    std::string sign(std::string_view message) const;

    KeyPtr key_;
    std::string keyId_;
    std::string publicKeyText_;
    std::chrono::seconds lifetime_;
};

}  // namespace quorin::service
