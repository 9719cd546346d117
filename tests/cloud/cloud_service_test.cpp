/*
 * Runs CloudConnect::DownloadFiles end to end against a reference service that runs as a child
 * process, with the CA file it writes added to the client's trusted roots. The fixture sets the
 * same password in the service's password file and as the client's deployment value, points the
 * machine-id store into the temp root and shortens the retry wait; TearDown undoes each of these.
 * Each test writes its files under data/REF1 before calling start(), and download() needs a
 * started service. The tests cover digest checks and skipping on a rerun, resuming a partial file
 * with a 206, listing errors, and a resume past 4 GiB.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/cloud_connect.h"
#include "http/curl_environment.h"
#include "http/machine_id.h"
#include "http/root_certificates.h"
#include "support/deployment_values.h"
#include "support/logging.h"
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

// Written to the service's password file and set as the client's deployment password, so the two
// match unless a test changes one.
const std::string kPassword = "Zq9Vx8Fo6Qc2Em0Uz3Rs0Lm0Ni0Xn1Hd6Ro1Dh1P";

// Byte i is (i*131 + seed) mod 251, so the seed sets the content. With seed 7 the bytes start 7,
// 138, 18 (269 mod 251).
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
        // Proxies are cleared so that requests go straight to the local service.
        env_.withoutProxies();
        std::filesystem::create_directories(data_ / "REF1");
        writeFile(root_ / "password", kPassword + "\n");
        overrideDeploymentValue(DeploymentField::Password, kPassword);
        overrideMachineIdStore(MachineIdStore{root_ / "machine", root_ / "user", "/etc/machine-id"});
        // A 10 ms wait keeps retries short; TearDown puts back 2000 ms.
        setRetryWaitMilliseconds(10);
    }
    void TearDown() override {
        overrideDeploymentValue(DeploymentField::Password, std::nullopt);
        overrideMachineIdStore(std::nullopt);
        overrideCaBundleSource(std::nullopt);
        setRetryWaitMilliseconds(2000);
        setTransferLimits(TransferLimits{});
    }

    void start() {
        // A listing waits for the service's digests up to its time-out; the huge file's take
        // long on a loaded machine.
        service_ = std::make_unique<test::ServiceProcess>(
            std::vector<std::string>{"--data", data_.string(), "--password-file",
                                     (root_ / "password").string(), "--ca-out",
                                     (root_ / "ca.pem").string(), "--threads", "2", "--timeout",
                                     "600"},
            root_ / "service.log");
        // Keeps the default roots and adds the CA file named by --ca-out as an extra roots file.
        CaBundleSource source = CaBundleSource::defaults();
        source.extraRootsFile = root_ / "ca.pem";
        overrideCaBundleSource(source);
    }
    void addFile(const std::string& name, const std::string& content) {
        writeFile(data_ / "REF1" / name, content);
    }
    bool download(const std::string& refid = "REF1") {
        // Each call builds a new CloudConnect for the service's address and downloads the given
        // refid into folder_, reporting to monitor_.
        CloudConnect cloud(service_->baseUrl());
        return cloud.DownloadFiles(refid, folder_.path().string(), monitor_);
    }

    test::EnvOverride env_;
    TempDir root_;
    // Declared after root_, so root_ is already built when this path is formed from it.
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
    // The overrides list the reference archive with an all-zero digest, add absolute.bin with a
    // full URL to big.bin's content, and give wrong.bin a digest that its bytes do not have.
    writeFile(data_ / "REF1.overrides.json",
              R"({"quorin-referenceFile.zip": {"md5": "00000000000000000000000000000000"},)"
              R"( "absolute.bin": {"url": ")" + service_->baseUrl() + R"(/dl/file/REF1/big.bin",)"
              R"( "length": 2300000, "md5": ")" + md5Hex(big) + R"("},)"
              R"( "wrong.bin": {"md5": "ffffffffffffffffffffffffffffffff"}})");

    CapturedLog log(INFO);
    // The run as a whole fails because wrong.bin fails its digest check, but every other file is
    // still written.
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
    // The announced total is big.bin and absolute.bin (2,300,000 bytes each), 6 for "hello\n", 18
    // for the reference archive and 40 for wrong.bin, with the empty file adding 0: 4,600,064.
    EXPECT_EQ(monitor_->reports.front().total,
              static_cast<int>(2 * big.size() + 6 + reference.size() + wrong.size()));

    // Fixed on the service, the next run checks what is there and fetches only the missing file.
    std::filesystem::remove(data_ / "REF1.overrides.json");
    CapturedLog again(INFO);
    // With the overrides removed, the four files already present are skipped, and only wrong.bin
    // is fetched and passes its check.
    EXPECT_TRUE(download());
    EXPECT_EQ(again.count("File already exists -- Skipping"), 4u);
    EXPECT_EQ(again.count("Passed md5 check"), 1u);
    EXPECT_EQ(readFile(folder_ / "wrong.bin"), wrong);
}

TEST_F(CloudServiceTest, PartialFileFromAnEarlierRunIsResumed) {
    const std::string big = pattern(3'000'000, 11);
    addFile("big.bin", big);
    start();
    // Leaves the first 1,234,567 bytes in place, so the client must resume from that offset.
    writeFile(folder_ / "big.bin", big.substr(0, 1'234'567));
    CapturedLog log(INFO);
    ASSERT_TRUE(download());
    EXPECT_TRUE(log.has("Partial file exists -- Resuming"));
    EXPECT_EQ(readFile(folder_ / "big.bin"), big);
    // The service may write its log after the client has finished, so the 206 status is polled
    // for.
    EXPECT_TRUE(test::eventually([&] {
        return service_->log().find(R"("status":206,)") != std::string::npos;
    })) << service_->log();
}

TEST_F(CloudServiceTest, ListingErrorsOfTheService) {
    start();
    {
        CapturedLog log(INFO);
        // An unknown refid and, below, a wrong password both end in the same "Invalid server
        // response" log line.
        EXPECT_FALSE(download("NO-SUCH-REF"));
        EXPECT_TRUE(log.has("Invalid server response from: " + service_->baseUrl()));
    }
    overrideDeploymentValue(DeploymentField::Password, std::string(40, 'x'));
    CapturedLog log(INFO);
    EXPECT_FALSE(download());
    EXPECT_TRUE(log.has("Invalid server response from: " + service_->baseUrl()));
    // The real password must not appear anywhere in the service's log.
    EXPECT_EQ(service_->log().find(kPassword), std::string::npos);
}

// A file over 4 GiB, sparse but for a few known bytes, and how to write, read and digest it
// without holding it in memory.
class HugeFile {
  public:
    // 4 GiB plus 3 MiB is 4,298,113,024 bytes, so sizes and offsets need 64 bits.
    static constexpr std::int64_t kSize = (std::int64_t{4} << 30) + 3 * 1024 * 1024;

    // Writes the content's bytes [0, length) to `path`; the rest of the file is a hole.
    static void write(const std::filesystem::path& path, std::int64_t length) {
        { std::ofstream(path, std::ios::binary | std::ios::trunc); }
        // resize_file gives the file its full length, filled with zeros. Only the marks that start
        // before length are written, each cut at length. For kPartial, only the first 8 bytes of
        // the resume-point mark are kept.
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(length));
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        for (const auto& [offset, text] : marks()) {
            if (offset >= length) {
                continue;
            }
            const auto kept =
                std::min<std::int64_t>(static_cast<std::int64_t>(text.size()), length - offset);
            file.seekp(offset);
            file.write(text.data(), kept);
        }
        ASSERT_TRUE(file.flush()) << path;
    }

    // The MD5 of the whole content, computed from what it is rather than read from a disk.
    static std::string md5() {
        // The digest's reports go to a throwaway monitor.
        common::cloud::Md5Digest digest(std::make_shared<test::RecordingMonitor>());
        std::vector<char> block(8 * 1024 * 1024);
        // Walks the content in 8 MiB blocks, 513 in all, with the last one 3 MiB. Each block is
        // zeroed and then gets the mark bytes that fall inside it, so a mark that crosses a block
        // boundary is split correctly.
        for (std::int64_t at = 0; at < kSize; at += static_cast<std::int64_t>(block.size())) {
            const auto length =
                std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), kSize - at);
            std::fill(block.begin(), block.end(), '\0');
            for (const auto& [offset, text] : marks()) {
                for (std::size_t i = 0; i < text.size(); ++i) {
                    const std::int64_t position = offset + static_cast<std::int64_t>(i);
                    if (position >= at && position < at + length) {
                        block[static_cast<std::size_t>(position - at)] = text[i];
                    }
                }
            }
            digest.update(block.data(), static_cast<std::size_t>(length));
        }
        digest.finalize();
        return digest.hexDigest();
    }

    static std::string bytesAt(const std::filesystem::path& path, std::int64_t offset,
                               std::size_t count) {
        std::ifstream file(path, std::ios::binary);
        file.seekg(offset);
        std::string bytes(count, '\0');
        file.read(bytes.data(), static_cast<std::streamsize>(count));
        // Shrinks to what was read, so a read past the end of the file returns fewer bytes.
        bytes.resize(static_cast<std::size_t>(file.gcount()));
        return bytes;
    }

    // Known bytes: at the 4 GiB mark, across the point where the partial copy below ends, and
    // at the very end.
    static const std::map<std::int64_t, std::string>& marks() {
        // Built on first use. kPartial can be used before its declaration because member function
        // bodies see the whole class.
        static const std::map<std::int64_t, std::string> known{
            {std::int64_t{1} << 32, "bytes at the 4 GiB mark"},
            {kPartial - 8, "across the resume point"},
            {kSize - 12, "end of file!"},
        };
        return known;
    }

    // 2 MiB short of the end and 1 MiB past 4 GiB, so the resume offset does not fit in 32 bits.
    static constexpr std::int64_t kPartial = kSize - 2 * 1024 * 1024;
};

// Keeps the largest figures of each kind of report, so that millions of digest reports cost
// no memory.
class LargestReports : public ProgressMonitor {
  public:
    bool progress(ProgressKind kind, std::int64_t now, std::int64_t total,
                  std::string text) override {
        if (kind == Notice && text == "file_length") {
            fileLength = total;
        } else if (kind == Notice && text.rfind("md5://", 0) == 0) {
            digestNow = std::max(digestNow, now);
            digestTotal = std::max(digestTotal, total);
        } else if (kind == Progress) {
            progressNow = std::max(progressNow, now);
            progressTotal = std::max(progressTotal, total);
        }
        return true;
    }

    std::int64_t fileLength = 0;
    std::int64_t digestNow = 0;
    std::int64_t digestTotal = 0;
    std::int64_t progressNow = 0;
    std::int64_t progressTotal = 0;
};

TEST_F(CloudServiceTest, AFileOverFourGiBIsResumedFromItsSixtyFourBitOffsetAndVerified) {
    const std::filesystem::path served = data_ / "REF1" / "huge.bin";
    const std::filesystem::path local = folder_ / "huge.bin";
    HugeFile::write(served, HugeFile::kSize);
    // The local copy is the same content cut at kPartial, so it matches the served file up to the
    // resume point.
    HugeFile::write(local, HugeFile::kPartial);
    // The client checks against a digest of the content made here, not against the service's.
    writeFile(data_ / "REF1.overrides.json",
              R"({"huge.bin": {"md5": ")" + HugeFile::md5() + R"("}})");
    start();

    auto monitor = std::make_shared<LargestReports>();
    {
        CapturedLog log(DEBUG1);
        CloudConnect cloud(service_->baseUrl());
        // The listing waits while the service digests the file: some 20 seconds here, more on a
        // loaded machine, which must not pass for a stalled transfer.
        setTransferLimits(
            {.connectTimeoutSeconds = 30, .lowSpeedBytesPerSecond = 1, .lowSpeedSeconds = 600});
        ASSERT_TRUE(cloud.DownloadFiles("REF1", folder_.path().string(), monitor))
            << log.text().substr(0, 20000);
        const std::string offset = std::to_string(HugeFile::kPartial);
        EXPECT_TRUE(log.has("Partial file exists -- Resuming"));
        // The resume offset appears both in the client's own log and in the Range header it sends,
        // written in full as a 64-bit number.
        EXPECT_TRUE(log.has("Setting resume from: " + offset));
        EXPECT_TRUE(log.has("Range: bytes=" + offset + "-"));
        EXPECT_TRUE(log.has("Passed md5 check"));
    }
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(local)), HugeFile::kSize);
    for (const auto& [at, text] : HugeFile::marks()) {
        EXPECT_EQ(HugeFile::bytesAt(local, at, text.size()), text) << at;
    }
    // Bytes past the resume point that are not part of any mark must be zero, as they are in the
    // served hole.
    EXPECT_EQ(HugeFile::bytesAt(local, HugeFile::kPartial + 100, 8), std::string(8, '\0'));

    EXPECT_EQ(monitor->fileLength, HugeFile::kSize);
    EXPECT_EQ(monitor->progressTotal, HugeFile::kSize);
    // Progress past 2^32 shows the counts are not cut to 32 bits.
    EXPECT_GT(monitor->progressNow, std::int64_t{1} << 32);
    EXPECT_EQ(monitor->digestTotal, HugeFile::kSize);
    EXPECT_EQ(monitor->digestNow, HugeFile::kSize);
    // Only the missing tail crossed the wire.
    const std::string partial = R"("status":206,"bytes":)";
    EXPECT_TRUE(test::eventually([&] {
        return service_->log().find(partial) != std::string::npos;
    })) << service_->log();
    const std::string line = service_->log().substr(service_->log().find(partial) + partial.size());
    // The 206 reply carried under 3 MiB, which fits the 2 MiB tail and not the whole file.
    EXPECT_LT(std::stoull(line), 3u * 1024 * 1024) << line;

    // Both files are removed at the end to free their space on disk.
    std::filesystem::remove(local);
    std::filesystem::remove(served);
}

}  // namespace
}  // namespace quorin::common::cloud
