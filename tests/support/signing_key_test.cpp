#include "support/signing_key.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorin::common::cloud {
namespace {

std::string bytesOfHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16));
    }
    return bytes;
}

// A private key in the PEM that OpenSSL writes for an Ed25519 seed (RFC 8410's PKCS #8).
std::string pemOfSeed(const std::string& seed) {
    const std::string der = bytesOfHex("302e020100300506032b657004220420") + seed;
    return "-----BEGIN PRIVATE KEY-----\n" + base64Encode(der) + "\n-----END PRIVATE KEY-----\n";
}

// RFC 8032, section 7.1: seed, public key, message, signature.
struct Rfc8032Case {
    const char* name;
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
};
const Rfc8032Case kRfc8032Cases[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(SigningKey, Rfc8032VectorsSignAndVerify) {
    for (const Rfc8032Case& c : kRfc8032Cases) {
        const std::string pem = pemOfSeed(bytesOfHex(c.seed));
        const std::string publicKey = bytesOfHex(c.publicKey);
        const std::string message = bytesOfHex(c.message);
        const std::string signature = bytesOfHex(c.signature);
        EXPECT_EQ(publicKeyTextOf(pem), publicKeyText(publicKey)) << c.name;
        EXPECT_EQ(signMessage(pem, message), signature) << c.name;
        EXPECT_TRUE(verifyMessage(publicKey, message, signature)) << c.name;
        std::string damaged = signature;
        damaged[63] ^= 0x01;
        EXPECT_FALSE(verifyMessage(publicKey, message, damaged)) << c.name;
    }
}

// Listings may be checked on several threads, and the first use of the crypto library may well be
// on one of them: it must be started once and then serve them all.
TEST(SigningKey, VerifiesAndSignsOnManyThreadsAtOnce) {
    const Rfc8032Case& c = kRfc8032Cases[2];
    const std::string pem = pemOfSeed(bytesOfHex(c.seed));
    const std::string publicKey = bytesOfHex(c.publicKey);
    const std::string message = bytesOfHex(c.message);
    const std::string signature = bytesOfHex(c.signature);
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    std::latch start(kThreads);
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                if (verifyMessage(publicKey, message, signature) &&
                    signMessage(pem, message) == signature) {
                    ++right;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(right.load(), kThreads * kRounds);
}

// Made once by OpenSSL 3.0 ("openssl genpkey -algorithm ed25519", "openssl pkeyutl -sign
// -rawin"): what a maker's tool on Linux hands to every downloader.
TEST(SigningKey, KeyAndSignatureMadeByOpenSslAreReadAndVerified) {
    const std::string pem =
        "-----BEGIN PRIVATE KEY-----\n"
        "MC4CAQAwBQYDK2VwBCIEIGFB+jltjs1wz33cS1kIXGQwK5mGt5HwAvgLrT5byVSe\n"
        "-----END PRIVATE KEY-----\n";
    const std::string publicText = "ed25519:M7zYYxnDLhKV8X8PLFmzSNXvDHq6ngc246TVBrbpAxE=";
    const std::string message =
        "{\"fileset\":[{\"name\":\"caf\xC3\xA9.txt\","
        "\"md5\":\"900150983cd24fb0d6963f7d28e17f72\"}]}";
    const std::string signature = *base64Decode(
        "ClVix7yZT3JZqKOc9el9RtvJfH1XbagH2+CRK9dAdhI7VPDf/Sxai7ZIiwCJcY9c6skJCTlSwQulRUYOd0lzCg==");

    const std::optional<std::string> key = parsePublicKeyText(publicText);
    ASSERT_TRUE(key);
    EXPECT_TRUE(verifyMessage(*key, message, signature));
    EXPECT_FALSE(verifyMessage(*key, message.substr(1), signature));
    EXPECT_EQ(publicKeyTextOf(pem), publicText);
    EXPECT_EQ(signMessage(pem, message), signature) << "Ed25519 signs deterministically";
}

// The private key file is the one OpenSSL writes: one PKCS #8 block of the 32-byte seed.
TEST(SigningKey, GeneratedPrivateKeyIsPkcs8PemOfTheSeed) {
    const SigningKeyPair pair = generateSigningKey();
    const std::string begin = "-----BEGIN PRIVATE KEY-----\n";
    const std::string end = "\n-----END PRIVATE KEY-----\n";
    ASSERT_EQ(pair.privateKeyPem.size(), begin.size() + 64 + end.size()) << pair.privateKeyPem;
    EXPECT_EQ(pair.privateKeyPem.substr(0, begin.size()), begin);
    EXPECT_EQ(pair.privateKeyPem.substr(begin.size() + 64), end);
    const std::optional<std::string> der =
        base64Decode(pair.privateKeyPem.substr(begin.size(), 64));
    ASSERT_TRUE(der);
    EXPECT_EQ(pemOfSeed(der->substr(16)), pair.privateKeyPem);
}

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
    // A key of another kind: the same PKCS #8 frame around an X25519 seed (OID 1.3.101.110).
    const std::string x25519 = "-----BEGIN PRIVATE KEY-----\n"
                               "MC4CAQAwBQYDK2VuBCIEIGFB+jltjs1wz33cS1kIXGQwK5mGt5HwAvgLrT5byVSe\n"
                               "-----END PRIVATE KEY-----\n";
    EXPECT_THROW(publicKeyTextOf(x25519), std::runtime_error);
    EXPECT_THROW(signMessage(x25519, "message"), std::runtime_error);
}

TEST(SigningKey, Base64RoundTripsAndOnlyCanonicalTextDecodes) {
    for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"),
                                     std::string("foo"), std::string("foob"),
                                     std::string("\0\xff\x10", 3)}) {
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
    }
    EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64Encode("fo"), "Zm8=");
    for (const char* text : {"Zm8", "Zm9=", "Zm8==", "Zm 8=", "Zm8=\n", "Z===", "====", "Zm8*",
                             "Zm=8", "Zg==Zg==", "-_8="}) {
        EXPECT_FALSE(base64Decode(text)) << text;
    }
    // Every byte value, in every position of a group of three.
    std::string all;
    for (int byte = 0; byte < 256; ++byte) {
        all += static_cast<char>(byte);
    }
    for (std::size_t cut = 0; cut < 3; ++cut) {
        EXPECT_EQ(base64Decode(base64Encode(all.substr(cut))), all.substr(cut)) << cut;
    }
    EXPECT_EQ(base64Encode(std::string("\xFB\xFF\xBF", 3)), "+/+/");
}

}  // namespace
}  // namespace quorin::common::cloud
