#pragma once

// Ed25519 keys and signatures for file-set listings, done by OpenSSL on Linux and by libgcrypt on
// Windows (whose CNG has no Ed25519); SHA-256 by OpenSSL and CNG. A maker keeps the private key;
// downloaders carry the public key, written as text:
//
//   "ed25519:" followed by the Base64 of the 32-byte public key (52 characters)
//
// A key is known by its id: the first 8 bytes of the SHA-256 of the 32-byte public key, as 16
// lower-case hex digits. The id lets a signature say which key made it, so that a downloader
// stamped with an older key can tell "signed by another key" from "damaged".

#include <optional>
#include <string>
#include <string_view>

namespace quorin::common::cloud {

struct SigningKeyPair {
    std::string privateKeyPem;  // PKCS #8, unencrypted: the file that holds it must be private
    std::string publicKeyText;  // "ed25519:<Base64>"
};

// A fresh key pair from a cryptographic random generator. The private key is PEM of PKCS #8 as RFC
// 8410 writes it (the 32-byte seed), the form OpenSSL writes. Throws std::runtime_error when the
// crypto library fails.
SigningKeyPair generateSigningKey();

// The 32-byte public key of a "ed25519:<Base64>" text, or empty when `text` is not one.
std::optional<std::string> parsePublicKeyText(std::string_view text);

// The "ed25519:<Base64>" text of a 32-byte public key.
std::string publicKeyText(std::string_view rawPublicKey);

// The public key text of a private key in PEM. Throws std::runtime_error when `privateKeyPem`
// holds no Ed25519 private key.
std::string publicKeyTextOf(std::string_view privateKeyPem);

// The id of a 32-byte public key (see above).
std::string keyIdOf(std::string_view rawPublicKey);

// The 64-byte Ed25519 signature of `message`. Throws std::runtime_error when `privateKeyPem`
// holds no Ed25519 private key.
std::string signMessage(std::string_view privateKeyPem, std::string_view message);

// Whether `signature` is a valid Ed25519 signature of `message` by the 32-byte `rawPublicKey`.
bool verifyMessage(std::string_view rawPublicKey, std::string_view message,
                   std::string_view signature);

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);

// Base64 without line breaks, and back; decoding answers empty for anything but canonical
// padded Base64.
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace quorin::common::cloud
