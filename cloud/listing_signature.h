#pragma once

// Signed file-set listings. A downloader stamped with the maker's public key (the deployment
// value ListingKey) trusts a listing only when the signature document served beside it, at the
// listing's path with ".sig" appended and the same query, signs the listing's exact bytes:
//
//   {"keyid": "<16 hex digits>", "signature": "<Base64 of the 64-byte Ed25519 signature>"}
//
// A downloader without a stamped key does not look for a signature at all.

#include <stdexcept>
#include <string>
#include <string_view>

#include "support/json/elements.h"

namespace quorin::common::cloud {

// A listing that must not be used; the message is the short reason shown to the user.
class ListingSignatureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The signature document of `listing` under a private key in PEM. Throws std::runtime_error
// when `privateKeyPem` holds no Ed25519 private key.
std::string signatureDocument(std::string_view privateKeyPem, std::string_view listing);

// Why `document` (the parsed signature document) does not vouch for `listing` under the public
// key text `publicKeyText` ("ed25519:<Base64>"); empty when it does. The reasons name no secret
// and are fit for the user: a malformed document, another key, a mismatch, a bad stamped key.
std::string signatureProblem(std::string_view publicKeyText, std::string_view listing,
                             const json::Object& document);

}  // namespace quorin::common::cloud
