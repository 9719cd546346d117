#include "support/signing_key.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace quorin::common::cloud {
namespace {

TEST(SigningKey, ASignatureVerifiesOnlyForItsKeyAndItsExactBytes) {
    const SigningKeyPair pair = generateSigningKey();
    const SigningKeyPair other = generateSigningKey();
    ASSERT_NE(pair.publicKeyText, other.publicKeyText);
    EXPECT_EQ(pair.publicKeyText.size(), 52u);
    EXPECT_EQ(publicKeyTextOf(pair.privateKeyPem), pair.publicKeyText);

    const std::string message = R"({"fileset":[{"name":"a.txt"}]})";
    const std::string signature = signMessage(pair.privateKeyPem, message);
    EXPECT_EQ(signature.size(), 64u);
    const std::string key = *parsePublicKeyText(pair.publicKeyText);
    EXPECT_TRUE(verifyMessage(key, message, signature));

    std::string changed = message;
    changed[5] ^= 0x01;
    std::string damaged = signature;
    damaged[10] ^= 0x40;
    EXPECT_FALSE(verifyMessage(key, changed, signature));
    EXPECT_FALSE(verifyMessage(key, message, damaged));
    EXPECT_FALSE(verifyMessage(key, message + "\n", signature));
    EXPECT_FALSE(verifyMessage(key, message, signature.substr(0, 63)));
    EXPECT_FALSE(verifyMessage(*parsePublicKeyText(other.publicKeyText), message, signature));
    EXPECT_FALSE(verifyMessage(key.substr(0, 31), message, signature));
}

TEST(SigningKey, KeyIdsAreSixteenHexDigitsAndDifferBetweenKeys) {
    const std::string a = *parsePublicKeyText(generateSigningKey().publicKeyText);
    const std::string b = *parsePublicKeyText(generateSigningKey().publicKeyText);
    EXPECT_EQ(keyIdOf(a).size(), 16u);
    EXPECT_EQ(keyIdOf(a).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(keyIdOf(a), keyIdOf(a));
    EXPECT_NE(keyIdOf(a), keyIdOf(b));
    // The SHA-256 of 32 zero bytes begins 66687aadf862bd77.
    EXPECT_EQ(keyIdOf(std::string(32, '\0')), "66687aadf862bd77");
}

TEST(SigningKey, PublicKeyTextsAndPrivateKeysThatAreRefused) {
    const std::string valid = generateSigningKey().publicKeyText;
    for (const std::string& text :
         {std::string(), std::string("ed25519:"), valid.substr(8), "ED25519:" + valid.substr(8),
          valid.substr(0, valid.size() - 4), valid + "AAAA", valid + "\n", " " + valid,
          "ed25519:" + std::string(44, '*')}) {
        EXPECT_FALSE(parsePublicKeyText(text)) << text;
    }
    EXPECT_TRUE(parsePublicKeyText(valid));
    EXPECT_THROW(publicKeyTextOf("not a key"), std::runtime_error);
    EXPECT_THROW(signMessage("", "message"), std::runtime_error);
}

TEST(SigningKey, Base64RoundTripsAndOnlyCanonicalTextDecodes) {
    for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"),
                                     std::string("foo"), std::string("foob"),
                                     std::string("\0\xff\x10", 3)}) {
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
    }
    EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64Encode("fo"), "Zm8=");
    for (const char* text : {"Zm8", "Zm9=", "Zm8==", "Zm 8=", "Zm8=\n", "Z===", "====", "Zm8*"}) {
        EXPECT_FALSE(base64Decode(text)) << text;
    }
}

}  // namespace
}  // namespace quorin::common::cloud
