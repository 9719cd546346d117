#include "cloud/listing_signature.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/json/reader.h"
#include "support/signing_key.h"

namespace quorin::common::cloud {
namespace {

json::Object parsed(const std::string& text) {
    json::Object object;
    std::istringstream in(text);
    json::Reader::read(object, in);
    return object;
}

TEST(ListingSignature, OnlyTheStampedKeysSignatureOverTheExactBytesIsAccepted) {
    const SigningKeyPair maker = generateSigningKey();
    const SigningKeyPair other = generateSigningKey();
    const std::string listing = R"({"fileset":[{"name":"setup.zip","length":3,"md5":"x"}]})";
    const std::string document = signatureDocument(maker.privateKeyPem, listing);
    const std::string otherDocument = signatureDocument(other.privateKeyPem, listing);
    std::string changed = listing;
    changed[listing.find('3')] = '4';
    const std::string keyId = keyIdOf(*parsePublicKeyText(maker.publicKeyText));
    const std::string signature = parsed(document)["signature"].operator json::String&().value;

    struct Case {
        const char* name;
        std::string key;
        std::string listing;
        std::string document;
        std::string reasonPart;  // empty: accepted
    };
    const Case cases[] = {
        {"signed", maker.publicKeyText, listing, document, ""},
        {"one byte changed", maker.publicKeyText, changed, document, "does not match"},
        {"another key", maker.publicKeyText, listing, otherDocument, "another key"},
        {"after the key was rotated", other.publicKeyText, listing, document, "another key"},
        {"truncated signature", maker.publicKeyText, listing,
         R"({"keyid":")" + keyId + R"(","signature":")" + signature.substr(0, 80) + "\"}",
         "malformed"},
        {"signature not Base64", maker.publicKeyText, listing,
         R"({"keyid":")" + keyId + R"(","signature":")" + std::string(88, '!') + "\"}",
         "malformed"},
        {"no signature member", maker.publicKeyText, listing, R"({"keyid":")" + keyId + "\"}",
         "malformed"},
        {"signature of another type", maker.publicKeyText, listing,
         R"({"keyid":")" + keyId + R"(","signature":12})", "malformed"},
        {"empty document", maker.publicKeyText, listing, "{}", "malformed"},
        {"bad stamped key", "ed25519:nonsense", listing, document, "stamped"},
    };
    for (const Case& c : cases) {
        const std::string problem = signatureProblem(c.key, c.listing, parsed(c.document));
        if (c.reasonPart.empty()) {
            EXPECT_EQ(problem, "") << c.name;
        } else {
            EXPECT_NE(problem.find(c.reasonPart), std::string::npos) << c.name << ": " << problem;
        }
    }
}

}  // namespace
}  // namespace quorin::common::cloud
