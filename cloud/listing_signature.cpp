/*
 * Builds and checks the signature document that vouches for a listing. signatureDocument and
 * checkSignature both go through signedMessage, so signer and checker build the same lines from
 * the same facts and the listing's own SHA-256. A check runs in a fixed order: the stamped key,
 * the format, the shapes of the members, the key id, then the digest and the signature.
 * freshnessProblem is a separate step on the facts that a passing check returns. textMember and
 * wholeMember turn a missing or mistyped member into empty text or no value, which then yields the
 * malformed reason.
 */
#include "cloud/listing_signature.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "support/signing_key.h"

namespace quorin::common::cloud {
namespace {

// The one format that is written and accepted; formatProblem refuses any other stated value.
constexpr int kFormat = 2;
// Exact lengths are checked before any cryptography: a key id of 16 characters, a hex SHA-256 of
// 64, and a signature of 88, because 64 bytes make 22 Base64 groups (the last one padded) of 4
// characters each.
constexpr std::size_t kKeyIdLength = 16;
constexpr std::size_t kSha256TextLength = 64;
constexpr std::size_t kSignatureTextLength = 88;  // Base64 of 64 bytes
// Whole seconds a JSON number (a double) holds exactly.
constexpr double kLargestTime = 9007199254740992.0;  // 2^53

const char* const kMalformed = "the listing's signature is malformed";

// A pointer into the document, or null when the member is absent, so a caller can tell a missing
// member from one of the wrong type.
const json::UnknownElement* member(const json::Object& document, const std::string& name) {
    const auto found = document.find(name);
    return found == document.end() ? nullptr : &found->element;
}

// A member's text; empty when it is missing or not a string.
std::string textMember(const json::Object& document, const std::string& name) {
    const json::UnknownElement* element = member(document, name);
    try {
        // When the cast throws json::Exception, the member reads as empty text, just like a
        // missing one.
        return element ? static_cast<const json::String&>(*element).value : std::string();
    } catch (const json::Exception&) {
        return {};
    }
}

// A member that is a whole number from 0 to 2^53; none otherwise.
std::optional<std::int64_t> wholeMember(const json::Object& document, const std::string& name) {
    const json::UnknownElement* element = member(document, name);
    if (element == nullptr) {
        return std::nullopt;
    }
    try {
        const double value = static_cast<const json::Number&>(*element).value;
        // The test is negated so that a NaN is refused too; floor refuses fractions, so 12.5 fails
        // while 12.0 passes, and the range keeps the cast below exact.
        if (!(value >= 0 && value <= kLargestTime) || std::floor(value) != value) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value);
    } catch (const json::Exception&) {
        return std::nullopt;
    }
}

bool hasControlCharacter(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

// Only the quote and the backslash are escaped, so a"b becomes "a\"b"; signatureDocument refuses
// refids with control characters before calling this.
std::string jsonQuoted(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// "2026-03-05 09:07 UTC"; the number itself when it lies outside the years 0 to 9999.
std::string utcText(std::int64_t seconds) {
    using namespace std::chrono;
    constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01
    constexpr std::int64_t kLast = 253402300799;   // 9999-12-31 23:59:59
    // Only seconds whose date has a four-digit year are formatted; others, such as 300000000000,
    // are printed as the plain count.
    if (seconds < kFirst || seconds > kLast) {
        return std::to_string(seconds);
    }
    const sys_seconds time{std::chrono::seconds(seconds)};
    // floor rather than truncation, so a time before 1970 falls in its own day: -1 second gives
    // the day before and a clock of 23:59.
    const sys_days day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss clock(time - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d UTC", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()));
    return text;
}

// The facts a document states, or none when one is missing or out of range.
std::optional<SignedFacts> statedFacts(const json::Object& document) {
    SignedFacts facts{textMember(document, "refid"), 0, 0};
    const auto issued = wholeMember(document, "issued");
    const auto expires = wholeMember(document, "expires");
    // The same control-character rule as at signing. An expiry equal to the issue time passes; one
    // before it makes the facts unusable.
    if (facts.refid.empty() || hasControlCharacter(facts.refid) || !issued || !expires ||
        *expires < *issued) {
        return std::nullopt;
    }
    facts.issued = *issued;
    facts.expires = *expires;
    return facts;
}

// Why the document is not of the form this program reads; empty when it is.
std::string formatProblem(const json::Object& document) {
    // A signature with no format is the first form; a document with neither member is simply
    // malformed.
    if (member(document, "format") == nullptr) {
        return member(document, "signature") != nullptr
                   ? "the listing is signed in an older format; the service must sign it again"
                   : kMalformed;
    }
    // A format that is present but not a whole number in range, such as 2.5 or "2" as text, counts
    // as malformed, not as an unknown format.
    const auto format = wholeMember(document, "format");
    if (!format) {
        return kMalformed;
    }
    if (*format != kFormat) {
        return "the listing is signed in a format this program does not know (" +
               std::to_string(*format) + ")";
    }
    return {};
}

}  // namespace

std::string signedMessage(const SignedFacts& facts, std::string_view listingSha256) {
    // The numbers go through std::to_string, so a checker that rebuilds these lines from whole
    // values read from the document gets the same bytes as the signer.
    return "quorin-listing-signature\nformat " + std::to_string(kFormat) + "\nrefid " +
           facts.refid + "\nissued " + std::to_string(facts.issued) + "\nexpires " +
           std::to_string(facts.expires) + "\nlisting-sha256 " + std::string(listingSha256) + "\n";
}

std::string signatureDocument(std::string_view privateKeyPem, std::string_view listing,
                              const SignedFacts& facts) {
    // Checked before any key work, so an unsignable refid never yields a document.
    if (hasControlCharacter(facts.refid)) {
        throw std::runtime_error("a reference id with a control character cannot be signed");
    }
    // The key id comes from the public half of the signing key, so the document names the key that
    // made it.
    const std::string publicKey = *parsePublicKeyText(publicKeyTextOf(privateKeyPem));
    const std::string digest = sha256Hex(listing);
    return R"({"format":)" + std::to_string(kFormat) + R"(,"keyid":")" + keyIdOf(publicKey) +
           R"(","refid":)" + jsonQuoted(facts.refid) + R"(,"issued":)" +
           std::to_string(facts.issued) + R"(,"expires":)" + std::to_string(facts.expires) +
           R"(,"listing-sha256":")" + digest + R"(","signature":")" +
           base64Encode(signMessage(privateKeyPem, signedMessage(facts, digest))) + "\"}\n";
}

SignatureCheck checkSignature(std::string_view publicKeyText, std::string_view listing,
                              const json::Object& document) {
    // Checked first, so a bad stamped key is reported as such and not as a fault of each listing.
    const auto publicKey = parsePublicKeyText(publicKeyText);
    if (!publicKey) {
        return {"the listing key stamped into this program is not valid", {}};
    }
    if (std::string problem = formatProblem(document); !problem.empty()) {
        return {std::move(problem), {}};
    }
    const std::string keyId = textMember(document, "keyid");
    const std::string statedDigest = textMember(document, "listing-sha256");
    const std::string signatureText = textMember(document, "signature");
    const std::optional<SignedFacts> facts = statedFacts(document);
    // Every shape is read before any is judged, and any single fault gives the same malformed
    // reason.
    const auto signature = base64Decode(signatureText);
    if (keyId.size() != kKeyIdLength || statedDigest.size() != kSha256TextLength ||
        signatureText.size() != kSignatureTextLength || !signature || !facts) {
        return {kMalformed, {}};
    }
    const std::string expectedId = keyIdOf(*publicKey);
    if (keyId != expectedId) {
        return {"the listing is signed by another key (" + keyId + ", expected " + expectedId + ")",
                {}};
    }
    // The digest is the listing's own: the stated one only tells a changed listing from a
    // forged signature.
    const std::string digest = sha256Hex(listing);
    if (statedDigest != digest ||
        !verifyMessage(*publicKey, signedMessage(*facts, digest), *signature)) {
        return {"the listing's signature does not match the listing", {}};
    }
    return {{}, *facts};
}

std::string freshnessProblem(const SignedFacts& facts, std::string_view ownRefid, std::int64_t now,
                             std::optional<std::int64_t> newestAccepted) {
    if (facts.refid != ownRefid) {
        return "the listing is signed for another file set (" + facts.refid + ", expected " +
               std::string(ownRefid) + ")";
    }
    // now is compared before the subtraction, so nothing is subtracted while the signature still
    // holds. With expires at 1000, a now of 87400 is exactly the tolerance and passes; 87401 is
    // refused.
    if (now > facts.expires && now - facts.expires > kSignatureClockToleranceSeconds) {
        return "the listing's signature expired on " + utcText(facts.expires) +
               "; the service must sign it again (or this computer's clock is wrong)";
    }
    // Only strictly older issue times are refused, so a listing issued in the same second as the
    // newest accepted one passes.
    if (newestAccepted && facts.issued < *newestAccepted) {
        return "the listing is older than one this program accepted before (signed " +
               utcText(facts.issued) + ", newest " + utcText(*newestAccepted) + ")";
    }
    return {};
}

}  // namespace quorin::common::cloud
