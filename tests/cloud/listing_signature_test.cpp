#include "cloud/listing_signature.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/json/reader.h"
#include "support/signing_key.h"

namespace quorin::common::cloud {
namespace {

constexpr std::int64_t kDay = 24 * 60 * 60;
constexpr std::int64_t kIssued = 1'800'000'000;

json::Object parsed(const std::string& text) {
    json::Object object;
    std::istringstream in(text);
    json::Reader::read(object, in);
    return object;
}

// `document` with the text `from` replaced by `to` once.
std::string edited(std::string document, const std::string& from, const std::string& to) {
    const std::size_t at = document.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? document : document.replace(at, from.size(), to);
}

TEST(ListingSignature, OnlyTheStampedKeysSignatureOverTheListingAndItsFactsIsAccepted) {
    const SigningKeyPair maker = generateSigningKey();
    const SigningKeyPair other = generateSigningKey();
    const std::string listing = R"({"fileset":[{"name":"setup.zip","length":3,"md5":"x"}]})";
    const SignedFacts facts{"T1", kIssued, kIssued + 30 * kDay};
    const std::string document = signatureDocument(maker.privateKeyPem, listing, facts);
    std::string changed = listing;
    changed[listing.find('3')] = '4';
    const std::string keyId = keyIdOf(*parsePublicKeyText(maker.publicKeyText));
    // The form signed before issue times existed: the listing's bytes alone.
    const std::string firstForm = R"({"keyid":")" + keyId + R"(","signature":")" +
                                  base64Encode(signMessage(maker.privateKeyPem, listing)) + "\"}";
    const std::string digest = sha256Hex(listing);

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
        {"another key", maker.publicKeyText, listing,
         signatureDocument(other.privateKeyPem, listing, facts), "another key"},
        {"after the key was rotated", other.publicKeyText, listing, document, "another key"},
        {"the first form", maker.publicKeyText, listing, firstForm, "signed in an older format"},
        {"an unknown format", maker.publicKeyText, listing,
         edited(document, R"("format":2)", R"("format":3)"), "does not know (3)"},
        {"format not a number", maker.publicKeyText, listing,
         edited(document, R"("format":2)", R"("format":"2")"), "malformed"},
        // A genuine signature with a fact changed after signing.
        {"refid changed", maker.publicKeyText, listing,
         edited(document, R"("refid":"T1")", R"("refid":"T2")"), "does not match"},
        {"issue time changed", maker.publicKeyText, listing,
         edited(document, std::to_string(kIssued) + ",", std::to_string(kIssued + 1) + ","),
         "does not match"},
        {"expiry moved", maker.publicKeyText, listing,
         edited(document, std::to_string(kIssued + 30 * kDay),
                std::to_string(kIssued + 300 * kDay)),
         "does not match"},
        {"stated digest of another listing", maker.publicKeyText, listing,
         edited(document, digest, sha256Hex(changed)), "does not match"},
        {"truncated signature", maker.publicKeyText, listing, edited(document, R"(=="})", R"("})"),
         "malformed"},
        {"signature not Base64", maker.publicKeyText, listing,
         edited(document, R"("signature":")", R"("signature":"!!)"), "malformed"},
        {"no refid", maker.publicKeyText, listing, edited(document, R"("refid":"T1",)", ""),
         "malformed"},
        {"refid with a line feed", maker.publicKeyText, listing,
         edited(document, R"("refid":"T1")", R"("refid":"T1\nissued 1")"), "malformed"},
        {"issue time as text", maker.publicKeyText, listing,
         edited(document, R"("issued":)" + std::to_string(kIssued),
                R"("issued":")" + std::to_string(kIssued) + "\""),
         "malformed"},
        {"fractional issue time", maker.publicKeyText, listing,
         edited(document, std::to_string(kIssued) + ",", std::to_string(kIssued) + ".5,"),
         "malformed"},
        {"negative expiry", maker.publicKeyText, listing,
         edited(document, R"("expires":)", R"("expires":-)"), "malformed"},
        {"expiry before issue", maker.publicKeyText, listing,
         signatureDocument(maker.privateKeyPem, listing, {"T1", kIssued, kIssued - 1}),
         "malformed"},
        {"empty document", maker.publicKeyText, listing, "{}", "malformed"},
        {"bad stamped key", "ed25519:nonsense", listing, document, "stamped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SignatureCheck check = checkSignature(c.key, c.listing, parsed(c.document));
        if (c.reasonPart.empty()) {
            EXPECT_EQ(check.problem, "");
            EXPECT_EQ(check.facts, facts);
        } else {
            EXPECT_NE(check.problem.find(c.reasonPart), std::string::npos) << check.problem;
        }
    }
}

TEST(ListingSignature, TheSignedBytesNameEveryFactOnALineOfItsOwn) {
    EXPECT_EQ(signedMessage({"T1", 5, 7}, "ab"),
              "quorin-listing-signature\nformat 2\nrefid T1\nissued 5\nexpires 7\n"
              "listing-sha256 ab\n");
    EXPECT_THROW(signatureDocument(generateSigningKey().privateKeyPem, "{}", {"T\n1", 5, 7}),
                 std::runtime_error);
}

TEST(ListingSignature, FreshnessNeedsTheOwnSetAnUnexpiredSignatureAndNoRollback) {
    const SignedFacts facts{"T1", kIssued, kIssued + 30 * kDay};
    const std::int64_t expiry = facts.expires;
    struct Case {
        const char* name;
        std::string ownRefid;
        std::int64_t now;
        std::optional<std::int64_t> newestAccepted;
        std::string reasonPart;  // empty: fresh
    };
    const Case cases[] = {
        {"first listing of the set", "T1", kIssued, std::nullopt, ""},
        {"another set's listing", "T2", kIssued, std::nullopt,
         "another file set (T1, expected T2)"},
        {"refid differing in case", "t1", kIssued, std::nullopt, "another file set"},
        {"the same listing again", "T1", kIssued + kDay, kIssued, ""},
        {"a newer listing", "T1", kIssued + kDay, kIssued - kDay, ""},
        {"an older listing", "T1", kIssued + kDay, kIssued + 1, "older than one"},
        {"within the clock tolerance", "T1", expiry + kSignatureClockToleranceSeconds, kIssued, ""},
        {"a second past it", "T1", expiry + kSignatureClockToleranceSeconds + 1, kIssued,
         "expired on 2027-02-14 08:00 UTC"},
        {"a clock far behind", "T1", 0, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string problem = freshnessProblem(facts, c.ownRefid, c.now, c.newestAccepted);
        if (c.reasonPart.empty()) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_NE(problem.find(c.reasonPart), std::string::npos) << problem;
        }
    }
}

}  // namespace
}  // namespace quorin::common::cloud
