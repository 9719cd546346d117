#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cloud/cloud_connect.h"
#include "http/machine_id.h"
#include "http/root_certificates.h"
#include "support/deployment_values.h"
#include "support/md5_digest.h"
#include "tests/service/service_process.h"
#include "tests/support/md5_text.h"
#include "tests/support/recording_monitor.h"
#include "tests/test_util/captured_log.h"
#include "tests/test_util/env_override.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::common::cloud {
namespace {

using test::md5Hex;
using test::CapturedLog;
using test::readFile;
using test::TempDir;
using test::writeFile;

const std::string kPassword = "Zq7Xw2Vb9Nm4Lk8Jh3Gf6Ds1Ap5Oi0Uy7Tr2Ee9W";

std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + seed) % 251);
    }
    return bytes;
}

// The reference service over a file set that the test makes, with the downloader trusting the CA
// the service wrote and carrying the service's password as its default credential.
class CloudServiceTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY",
                                 "HTTPS_PROXY", "ALL_PROXY"}) {
            env_.unset(name);
        }
        std::filesystem::create_directories(data_ / "REF1");
        writeFile(root_ / "password", kPassword + "\n");
        overrideDeploymentValue(DeploymentField::Password, kPassword);
        overrideMachineIdStore(MachineIdStore{root_ / "machine", root_ / "user", "/etc/machine-id"});
        setRetryWaitMilliseconds(10);
    }
    void TearDown() override {
        overrideDeploymentValue(DeploymentField::Password, std::nullopt);
        overrideMachineIdStore(std::nullopt);
        overrideCaBundleSource(std::nullopt);
        setRetryWaitMilliseconds(2000);
    }

    void start() {
        service_ = std::make_unique<test::ServiceProcess>(
            std::vector<std::string>{"--data", data_.string(), "--password-file",
                                     (root_ / "password").string(), "--ca-out",
                                     (root_ / "ca.pem").string(), "--threads", "2"},
            root_ / "service.log");
        CaBundleSource source = CaBundleSource::defaults();
        source.extraRootsFile = root_ / "ca.pem";
        overrideCaBundleSource(source);
    }
    void addFile(const std::string& name, const std::string& content) {
        writeFile(data_ / "REF1" / name, content);
    }
    bool download(const std::string& refid = "REF1") {
        CloudConnect cloud(service_->baseUrl());
        return cloud.DownloadFiles(refid, folder_.path().string(), monitor_);
    }

    test::EnvOverride env_;
    TempDir root_;
    std::filesystem::path data_ = root_ / "data";
    TempDir folder_;
    std::unique_ptr<test::ServiceProcess> service_;
    std::shared_ptr<test::RecordingMonitor> monitor_ = std::make_shared<test::RecordingMonitor>();
};

TEST_F(CloudServiceTest, WholeSetArrivesIntactAndAWrongDigestEndsTheSet) {
    const std::string big = pattern(2'300'000, 7);
    const std::string name = "setup notes \xC3\xA9\xE6\x97\xA5.txt";
    const std::string wrong = "listed with a digest that does not match";
    const std::string reference = "PK reference bytes";
    addFile("big.bin", big);
    addFile("empty.dat", "");
    addFile(name, "hello\n");
    addFile("quorin-referenceFile.zip", reference);
    addFile("wrong.bin", wrong);
    start();
    writeFile(data_ / "REF1.overrides.json",
              R"({"quorin-referenceFile.zip": {"md5": "00000000000000000000000000000000"},)"
              R"( "absolute.bin": {"url": ")" + service_->baseUrl() + R"(/dl/file/REF1/big.bin",)"
              R"( "length": 2300000, "md5": ")" + md5Hex(big) + R"("},)"
              R"( "wrong.bin": {"md5": "ffffffffffffffffffffffffffffffff"}})");

    CapturedLog log(INFO);
    EXPECT_FALSE(download());
    EXPECT_EQ(readFile(folder_ / "absolute.bin"), big);
    EXPECT_EQ(readFile(folder_ / "big.bin"), big);
    EXPECT_EQ(readFile(folder_ / "empty.dat"), "");
    EXPECT_EQ(readFile(folder_ / name), "hello\n");
    EXPECT_EQ(readFile(folder_ / "quorin-referenceFile.zip"), "PK reference bytes")
        << "the reference archive is taken without its digest";
    EXPECT_FALSE(std::filesystem::exists(folder_ / "wrong.bin"));
    EXPECT_EQ(log.count("Failed md5 check -- deleting: "), 4u);
    EXPECT_EQ(monitor_->reports.front().text, "file_length");
    EXPECT_EQ(monitor_->reports.front().total,
              static_cast<int>(2 * big.size() + 6 + reference.size() + wrong.size()));

    // Fixed on the service, the next run checks what is there and fetches only the missing file.
    std::filesystem::remove(data_ / "REF1.overrides.json");
    CapturedLog again(INFO);
    EXPECT_TRUE(download());
    EXPECT_EQ(again.count("File already exists -- Skipping"), 4u);
    EXPECT_EQ(again.count("Passed md5 check"), 1u);
    EXPECT_EQ(readFile(folder_ / "wrong.bin"), wrong);
}

TEST_F(CloudServiceTest, PartialFileFromAnEarlierRunIsResumed) {
    const std::string big = pattern(3'000'000, 11);
    addFile("big.bin", big);
    start();
    writeFile(folder_ / "big.bin", big.substr(0, 1'234'567));
    CapturedLog log(INFO);
    ASSERT_TRUE(download());
    EXPECT_TRUE(log.has("Partial file exists -- Resuming"));
    EXPECT_EQ(readFile(folder_ / "big.bin"), big);
    EXPECT_TRUE(test::eventually([&] { return service_->log().find(" 206 ") != std::string::npos; }))
        << service_->log();
}

TEST_F(CloudServiceTest, ListingErrorsOfTheService) {
    start();
    {
        CapturedLog log(INFO);
        EXPECT_FALSE(download("NO-SUCH-REF"));
        EXPECT_TRUE(log.has("Invalid server response from: " + service_->baseUrl()));
    }
    overrideDeploymentValue(DeploymentField::Password, std::string(40, 'x'));
    CapturedLog log(INFO);
    EXPECT_FALSE(download());
    EXPECT_TRUE(log.has("Invalid server response from: " + service_->baseUrl()));
    EXPECT_EQ(service_->log().find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace quorin::common::cloud
