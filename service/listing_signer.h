#pragma once

// Signs the listing bodies the service sends with the maker's Ed25519 private key, so that a
// downloader stamped with the public key can tell a listing the maker stands behind from one a
// compromised host or mirror made up. The signature travels as a document of its own, served
// at the listing's path with ".sig" appended:
//
//   {"keyid":"<16 hex digits>","signature":"<Base64 of the 64-byte signature>"}
//
// over the listing's exact bytes; the key id is the first 8 bytes of the SHA-256 of the 32-byte
// public key, in hex. OpenSSL does the cryptography.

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
    static ListingSigner fromFile(const std::filesystem::path& keyFile);
    // The same from PEM text, for tests.
    static ListingSigner fromPem(std::string_view privateKeyPem);

    // The signature document of `listing`. Safe from any thread.
    std::string document(std::string_view listing) const;

    const std::string& keyId() const { return keyId_; }

  private:
    explicit ListingSigner(KeyPtr key);

    KeyPtr key_;
    std::string keyId_;
};

}  // namespace quorin::service
