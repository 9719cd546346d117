#pragma once

// Signed file-set listings. A downloader stamped with the maker's public key (the deployment
// value ListingKey) trusts a listing only when the signature document served beside it, at the
// listing's path with ".sig" appended and the same query, vouches for it:
//
//   {"format":2,"keyid":"<16 hex digits>","refid":"<reference id>","issued":<Unix seconds>,
//    "expires":<Unix seconds>,"listing-sha256":"<64 hex digits>",
//    "signature":"<Base64 of the 64-byte Ed25519 signature>"}
//
// The signature covers these lines, each ended by a line feed, and nothing else:
//
//   quorin-listing-signature
//   format 2
//   refid <reference id>
//   issued <decimal>
//   expires <decimal>
//   listing-sha256 <SHA-256 of the listing's exact bytes, lower-case hex>
//
// so one signature names the file set, when it was made and until when it holds, and a genuine
// signature of one set or of an old listing cannot vouch for another. The listing's own bytes
// are not changed by signing: downloaders without a key read them as before. A reference id
// holds no control characters, so the lines cannot be read in two ways. The first form, which
// signed the listing's bytes alone, has no "format" member and is refused as older.
//
// A downloader without a stamped key does not look for a signature at all.

#include <cstdint>
#include <optional>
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

// What a signature states about the listing beside its bytes.
struct SignedFacts {
    std::string refid;
    std::int64_t issued = 0;   // Unix seconds
    std::int64_t expires = 0;  // Unix seconds

    bool operator==(const SignedFacts&) const = default;
};

// How far this machine's clock may be behind or ahead before an expired signature is refused:
// a clock that is wrong by hours must not lock the user out.
constexpr std::int64_t kSignatureClockToleranceSeconds = 24 * 60 * 60;

// The bytes a signature covers (see above).
std::string signedMessage(const SignedFacts& facts, std::string_view listingSha256);

// The signature document of `listing` under a private key in PEM. Throws std::runtime_error
// when `privateKeyPem` holds no Ed25519 private key or the reference id holds a control
// character.
std::string signatureDocument(std::string_view privateKeyPem, std::string_view listing,
                              const SignedFacts& facts);

struct SignatureCheck {
    std::string problem;  // empty when the signature vouches for the listing
    SignedFacts facts;    // what the signature states; only meaningful without a problem
};

// Whether `document` (the parsed signature document) vouches for `listing` under the public
// key text `publicKeyText` ("ed25519:<Base64>"). The reasons name no secret and are fit for
// the user: an older format, a malformed document, another key, a mismatch, a bad stamped key.
SignatureCheck checkSignature(std::string_view publicKeyText, std::string_view listing,
                              const json::Object& document);

// Why a listing whose signature states `facts` must not be used by a downloader of `ownRefid`
// whose clock says `now`, when `newestAccepted` is the newest issue time it accepted for that
// reference id before; empty when it may. The same signature fetched again is fine.
std::string freshnessProblem(const SignedFacts& facts, std::string_view ownRefid, std::int64_t now,
                             std::optional<std::int64_t> newestAccepted);

}  // namespace quorin::common::cloud
