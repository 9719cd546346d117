/*
 * Checks ListingSigner apart from its own code: test keys are made with OpenSSL, and signatures
 * are decoded and verified with OpenSSL as well. The first test rebuilds the signed message line
 * by line and checks the document's layout, key id, digest, times and lifetime default. The second
 * loads key files of various permissions and kinds through fromFile and expects refusals to name
 * the file.
 */
#include "service/listing_signer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include "tests/test_util/temp_dir.h"

namespace quorin::service {
namespace {

using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A private key of `type` in PEM, made with OpenSSL directly.
std::string privateKeyPem(int type) {
    // Any type other than Ed25519 produces an EC P-256 key, which gives the signer a key of the
    // wrong kind.
    KeyPointer key(type == EVP_PKEY_ED25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                            : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                   EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // A failed key generation, buffer allocation or PEM write all end in the same exception.
    if (!key || !bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("cannot make a test key");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string decodeBase64(const std::string& text) {
    std::string bytes(text.size(), '\0');
    const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
    // EVP_DecodeBlock counts padding as zero bytes, so one or two are trimmed. For example, 86
    // characters plus "==" decode to 66 bytes, trimmed to 64, the size of an Ed25519 signature.
    bytes.resize(static_cast<std::size_t>(size) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
    return bytes;
}

// Verifies with the public half of `pem`, apart from the signer's code.
bool verifies(const std::string& pem, const std::string& message, const std::string& signature) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                 BIO_free);
    // The private key object is read from the PEM and its public half does the verifying.
    KeyPointer key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is given because Ed25519 signs the whole message in one pass through
    // EVP_DigestVerify.
    return EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        static constexpr char kHex[] = "0123456789abcdef";
        // Each byte becomes two lowercase hex digits, high half first, giving 64 characters for
        // SHA-256.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

// The document names the set, the issue time and the expiry, and its signature covers them
// with the listing's SHA-256, written out as the downloaders rebuild it.
TEST(ListingSigner, TheDocumentSignsTheSetTheTimesAndTheListingsDigest) {
    const std::string pem = privateKeyPem(EVP_PKEY_ED25519);
    const ListingSigner signer = ListingSigner::fromPem(pem, std::chrono::days(7));
    const std::string listing = R"({"fileset":[{"name":"setup.zip"}]})";
    // Seven days is 604800 seconds, so the expected expiry is 1800000000 + 604800 = 1800604800.
    const std::chrono::system_clock::time_point issued{std::chrono::seconds(1'800'000'000)};
    // The refid holds a quote, which must be escaped in the JSON document but written raw in the
    // signed message.
    const std::string document = signer.document("T\"1", listing, issued);
    std::smatch parts;
    // The document is a single line ending in a newline: format, a 16-hex-digit key id, refid,
    // times, listing digest and an 88-character base64 signature, in that order.
    ASSERT_TRUE(std::regex_match(
        document, parts,
        std::regex(
            R"re(\{"format":2,"keyid":"([0-9a-f]{16})","refid":"T\\"1","issued":1800000000,)re"
            R"re("expires":1800604800,"listing-sha256":"([0-9a-f]{64})",)re"
            R"re("signature":"([A-Za-z0-9+/]{86}==)"\}\n)re")))
        << document;
    EXPECT_EQ(parts[1].str(), signer.keyId());
    EXPECT_EQ(parts[2].str(), sha256Hex(listing));
    const std::string signature = decodeBase64(parts[3].str());
    // The signed text is a header line followed by one "name value" line per field, each ending in
    // a newline.
    const std::string message =
        "quorin-listing-signature\nformat 2\nrefid T\"1\nissued 1800000000\n"
        "expires 1800604800\nlisting-sha256 " +
        sha256Hex(listing) + "\n";
    EXPECT_TRUE(verifies(pem, message, signature));
    // The signature must not verify against the listing bytes alone, nor against a message naming
    // another set.
    EXPECT_FALSE(verifies(pem, listing, signature)) << "not the listing's bytes alone";
    std::string otherSet = message;
    otherSet.replace(otherSet.find("T\"1"), 3, "T\"2");
    EXPECT_FALSE(verifies(pem, otherSet, signature));
    // A second key gets a different key id, and the lifetime defaults to 30 days when none is
    // given.
    EXPECT_NE(ListingSigner::fromPem(privateKeyPem(EVP_PKEY_ED25519)).keyId(), signer.keyId());
    EXPECT_EQ(ListingSigner::fromPem(pem).lifetime(), std::chrono::days(30)) << "the default";
    // A newline in the refid is refused, since fields in the signed message are separated by
    // newlines.
    EXPECT_THROW(signer.document("T\n1", listing, issued), std::runtime_error);
}

TEST(ListingSigner, KeyFilesOthersCanReachOrThatHoldNoEd25519KeyAreRefused) {
    test::TempDir folder;
    const std::string ed25519 = privateKeyPem(EVP_PKEY_ED25519);
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
        bool accepted;
    };
    // Read access for the group is allowed, but write access for the group or any access for
    // others is refused, as are an EC key and text that holds no key.
    const Case cases[] = {
        {"owner only", ed25519, 0600, true},
        {"owner read only", ed25519, 0400, true},
        {"group may read", ed25519, 0640, true},
        {"group may write", ed25519, 0660, false},
        {"others may read", ed25519, 0604, false},
        {"world readable", ed25519, 0644, false},
        {"an EC key", privateKeyPem(EVP_PKEY_EC), 0600, false},
        {"no key", "hello\n", 0600, false},
    };
    for (const Case& c : cases) {
        const std::filesystem::path file = folder / c.name;
        test::writeFile(file, c.content);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        if (c.accepted) {
            EXPECT_NO_THROW(ListingSigner::fromFile(file)) << c.name;
        } else {
            try {
                ListingSigner::fromFile(file);
                ADD_FAILURE() << c.name << " was accepted";
            } catch (const std::runtime_error& error) {
                // A refusal must name the offending file in its message.
                EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos)
                    << error.what();
            }
        }
    }
    // A path that does not exist is refused too.
    EXPECT_THROW(ListingSigner::fromFile(folder / "missing"), std::runtime_error);
}

}  // namespace
}  // namespace quorin::service
