// The built service answering listings from memory while their sets change under them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "service/basic_auth.h"
#include "service/unique_fd.h"
#include "tests/service/ed25519_key.h"
#include "tests/service/https_client.h"
#include "tests/service/service_process.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;

// Checks that the running service keeps answering signed listings of a file set while one of its
// files keeps changing. The fixture writes a password file and a private key into a temporary
// folder and starts the service over a data folder holding the demo set. Its requests carry basic
// credentials and the query machineid m-1, refid demo. In the test, one thread keeps rewriting a
// 16 MiB file while four client threads fetch the listing, its signature, then the listing again,
// checking statuses, names, the signature and the order of issue times. The service log must then
// show no 500 and at least one note that busy.bin was left out.
const std::string kUser = "admin";
const std::string kPassword = "Wq5Dj3Nx3Wp5Px3Do8Cu9Dt4Ea8Cl6Pq9Qd1Vv4C";

using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BioPointer = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Holds the issue time and listing digest, taken only from a document whose signature verified.
struct Signature {
    std::int64_t issued = 0;
    std::string listingSha256;
};

// The facts of a signature document, once its signature verifies with the public half of `pem`
// over exactly them; none otherwise.
std::optional<Signature> verifiedSignature(const std::string& pem, const std::string& document) {
    // Fixes the field order and the final newline; groups 1 to 5 capture refid, issued, expires,
    // listing digest and base64 signature, while keyid must match its form but is not checked
    // further.
    static const std::regex pattern(
        R"re(^\{"format":2,"keyid":"[0-9a-f]{16}","refid":"([^"]*)","issued":(\d+),)re"
        R"re("expires":(\d+),"listing-sha256":"([0-9a-f]{64})","signature":"([^"]*)"\}\n$)re");
    std::smatch facts;
    if (!std::regex_match(document, facts, pattern)) {
        return std::nullopt;
    }
    // The signed text is rebuilt line by line from the captured fields, so verification passes
    // only if the service signed exactly these values in this order.
    const std::string message = "quorin-listing-signature\nformat 2\nrefid " + facts[1].str() +
                                "\nissued " + facts[2].str() + "\nexpires " + facts[3].str() +
                                "\nlisting-sha256 " + facts[4].str() + "\n";
    // A signature that fails to decode becomes empty and so fails verification instead of
    // throwing.
    const std::string signature = service::decodeBase64(facts[5].str()).value_or("");
    const BioPointer bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    // The private key is read here, and it also verifies; the digest is left null and the whole
    // message is verified in one call.
    const KeyPointer key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                         EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free);
    if (!key || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) != 1) {
        return std::nullopt;
    }
    return Signature{std::stoll(facts[2].str()), facts[4].str()};
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    // Each search resumes one past the last match, so overlapping matches count: "aa" occurs twice
    // in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

class ServiceListingTest : public testing::Test {
  protected:
    ServiceListingTest() {
        // Creates data/demo, writes the password with a trailing newline, and writes the key
        // readable and writable by its owner only.
        fs::create_directories(demo());
        writeFile(folder_ / "password", kPassword + "\n");
        writeFile(keyFile(), key_);
        fs::permissions(keyFile(), fs::perms::owner_read | fs::perms::owner_write);
    }

    fs::path data() const { return folder_ / "data"; }
    fs::path demo() const { return data() / "demo"; }
    fs::path keyFile() const { return folder_ / "listing-key"; }

    void start(const std::vector<std::string>& more) {
        // Extra arguments go to the file-set launch; a second call replaces the running service.
        service_ = ServiceProcess::forFileSets(folder_.path(), data(), more);
    }

    HttpReply get(HttpsClient& client, const std::string& path) const {
        RequestOptions credential;
        credential.authenticate = true;
        credential.user = kUser;
        credential.password = kPassword;
        // Requires a prior start, since service_ stays null until then.
        return client.get(service_->baseUrl() + path + "?machineid=m-1&refid=demo", credential);
    }

    TempDir folder_;
    const std::string key_ = ed25519KeyPem();
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ServiceListingTest, AFileRewrittenWhileClientsListNeverFailsTheSetAndSignaturesMatch) {
    writeFile(demo() / "a.bin", "alpha");
    writeFile(demo() / "b.bin", "beta");
    const fs::path busy = demo() / "busy.bin";
    // 16 << 20 bytes, that is 16 MiB of 'x'.
    writeFile(busy, std::string(16 << 20, 'x'));
    // Rewrites a few bytes of the file and closes it, again and again: each close is told to the
    // service, and no read of the whole file ever sees it stay the same.
    const std::jthread writer([busy](std::stop_token stop) {
        // round counts every one-byte write across all reopenings.
        for (std::uint64_t round = 0; !stop.stop_requested();) {
            const service::UniqueFd fd(::open(busy.c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(fd);
            // 256 writes per open, then the descriptor closes at scope end; offset is round * 512
            // mod 1 MiB with letters cycling a to z, e.g. round 3 writes 'd' at 1536.
            for (int write = 0; write < 256; ++write, ++round) {
                const char byte = static_cast<char>('a' + round % 26);
                ASSERT_EQ(::pwrite(fd.get(), &byte, 1, static_cast<off_t>(round * 512 % (1 << 20))),
                          1);
            }
        }
    });
    // The writer already runs, so the service sees the file changing from its first scan.
    start({"--signing-key", keyFile().string()});

    constexpr int kClients = 4;
    constexpr int kRounds = 25;
    std::atomic<int> pairsCompared{0};
    std::vector<std::jthread> clients;
    for (int index = 0; index < kClients; ++index) {
        clients.emplace_back([&] {
            // Each client trusts the ca.pem in the test folder.
            HttpsClient client((folder_.path() / "ca.pem").string());
            std::int64_t lastIssued = 0;
            for (int round = 0; round < kRounds; ++round) {
                const HttpReply before = get(client, "/dl/files");
                const HttpReply signature = get(client, "/dl/files.sig");
                const HttpReply after = get(client, "/dl/files");
                ASSERT_EQ(before.status, 200) << before.body;
                ASSERT_EQ(signature.status, 200) << signature.body;
                ASSERT_EQ(after.status, 200) << after.body;
                EXPECT_NE(before.body.find(R"("name":"a.bin")"), std::string::npos);
                EXPECT_NE(before.body.find(R"("name":"b.bin")"), std::string::npos);
                const auto facts = verifiedSignature(key_, signature.body);
                ASSERT_TRUE(facts.has_value()) << signature.body;
                // Issue times must never go backwards within one client.
                EXPECT_GE(facts->issued, lastIssued);
                lastIssued = facts->issued;
                // Unless the listing changed between the two, the signature is of its bytes.
                if (before.body == after.body) {
                    EXPECT_EQ(facts->listingSha256, sha256Hex(before.body));
                    ++pairsCompared;
                }
            }
        });
    }
    // Clearing joins every client; the writer stops when it leaves scope at the end of the test.
    clients.clear();

    // At least one stable pair must exist, or the digest check never ran.
    EXPECT_GT(pairsCompared.load(), 0);
    const std::string log = service_->log();
    EXPECT_EQ(countOf(log, R"("status":500)"), 0U);
    EXPECT_GE(countOf(log, "not listed: demo/busy.bin: it keeps changing"), 1U) << log;
}

}  // namespace
}  // namespace quorin::test
