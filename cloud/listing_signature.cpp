#include "cloud/listing_signature.h"

#include "support/signing_key.h"

namespace quorin::common::cloud {
namespace {

constexpr std::size_t kKeyIdLength = 16;
constexpr std::size_t kSignatureTextLength = 88;  // Base64 of 64 bytes

// A member's text; empty when it is missing or not a string.
std::string textMember(const json::Object& document, const std::string& name) {
    const auto member = document.find(name);
    if (member == document.end()) {
        return {};
    }
    try {
        return static_cast<const json::String&>(member->element).value;
    } catch (const json::Exception&) {
        return {};
    }
}

}  // namespace

std::string signatureDocument(std::string_view privateKeyPem, std::string_view listing) {
    const std::string publicKey = *parsePublicKeyText(publicKeyTextOf(privateKeyPem));
    return R"({"keyid":")" + keyIdOf(publicKey) + R"(","signature":")" +
           base64Encode(signMessage(privateKeyPem, listing)) + "\"}\n";
}

std::string signatureProblem(std::string_view publicKeyText, std::string_view listing,
                             const json::Object& document) {
    const auto publicKey = parsePublicKeyText(publicKeyText);
    if (!publicKey) {
        return "the listing key stamped into this program is not valid";
    }
    const std::string keyId = textMember(document, "keyid");
    const std::string signatureText = textMember(document, "signature");
    if (keyId.size() != kKeyIdLength || signatureText.size() != kSignatureTextLength) {
        return "the listing's signature is malformed";
    }
    const auto signature = base64Decode(signatureText);
    if (!signature) {
        return "the listing's signature is malformed";
    }
    const std::string expectedId = keyIdOf(*publicKey);
    if (keyId != expectedId) {
        return "the listing is signed by another key (" + keyId + ", expected " + expectedId +
               ")";
    }
    if (!verifyMessage(*publicKey, listing, *signature)) {
        return "the listing's signature does not match the listing";
    }
    return {};
}

}  // namespace quorin::common::cloud
