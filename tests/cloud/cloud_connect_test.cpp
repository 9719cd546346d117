#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "cloud/cloud_connect.h"
#include "http/curl_environment.h"
#include "http/machine_id.h"
#include "support/json/elements.h"
#include "support/logging.h"
#include "support/md5_digest.h"
#include "tests/http/test_https_server.h"
#include "tests/http/trust_test_ca.h"
#include "tests/support/md5_text.h"
#include "tests/support/recording_monitor.h"
#include "tests/test_util/captured_log.h"
#include "tests/test_util/env_override.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::common::cloud {
namespace {

using test::md5Hex;
using test::CapturedLog;

using test::Route;
using test::TestHttpsServer;

const auto* const trustTestCa = testing::AddGlobalTestEnvironment(new test::TrustTestCa);

std::string listing(const std::vector<std::string>& entries) {
    std::string json = R"({"fileset":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        json += (i > 0 ? "," : "") + entries[i];
    }
    return json + "]}";
}

std::string entry(const std::string& name, const std::string& url, std::uint64_t length,
                  const std::string& md5) {
    return R"({"name":")" + name + R"(","url":")" + url + R"(","length":)" +
           std::to_string(length) + R"(,"md5":")" + md5 + R"("})";
}

Route jsonRoute(const std::string& body, int status = 200) {
    return Route{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body};
}

class CloudConnectTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY",
                                 "HTTPS_PROXY", "ALL_PROXY"}) {
            env_.unset(name);
        }
        setRetryWaitMilliseconds(10);
        overrideMachineIdStore(MachineIdStore{store_ / "machine", store_ / "user", "/etc/machine-id"});
    }
    void TearDown() override {
        overrideMachineIdStore(std::nullopt);
        setRetryWaitMilliseconds(2000);
        setTransferLimits(TransferLimits{});
    }

    bool download(const TestHttpsServer& server) {
        CloudConnect cloud(server.baseUrl());
        return cloud.DownloadFiles("REF123", folder_.path().string(), monitor_);
    }
    std::string fileText(const std::string& name) { return test::readFile(folder_ / name); }

    test::EnvOverride env_;
    test::TempDir store_;
    test::TempDir folder_;
    std::shared_ptr<test::RecordingMonitor> monitor_ = std::make_shared<test::RecordingMonitor>();
};

TEST_F(CloudConnectTest, CheckConnectionOutcomes) {
    struct Case {
        const char* name;
        Route route;
        bool ok;
        const char* line;
    };
    const Case cases[] = {
        {"200", Route{.body = "up"}, true, "Connection check success"},
        {"204", Route{.status = 204}, false, "Connection check failed -- Reason: Bad status code of 204"},
        {"503 json", jsonRoute(R"({"token":"E1","message":"m"})", 503), false,
         "Connection check failed -- Reason: E1: E1: m"},
        {"empty json", jsonRoute(""), false, "Connection check failed -- Reason: INVALID_JSON: JSON ParseException"},
        {"redirect", Route{.redirect = "/up"}, true, "Connection check success"},
    };
    for (const auto& c : cases) {
        TestHttpsServer server({{"/", c.route}, {"/up", Route{.body = "up"}}});
        CapturedLog log(DEBUG);
        CloudConnect cloud(server.baseUrl());
        EXPECT_EQ(cloud.CheckConnection(), c.ok) << c.name;
        EXPECT_TRUE(log.has(c.line)) << c.name << "\n" << log.text();
    }
    CapturedLog log(DEBUG);
    CloudConnect nowhere("https://127.0.0.1:1");
    EXPECT_FALSE(nowhere.CheckConnection());
    EXPECT_TRUE(log.has("Connection check failed -- Reason: Could not communicate"));
}

TEST_F(CloudConnectTest, DownloadsAndVerifiesAWholeSetThenSkipsItOnTheNextRun) {
    const std::string big = test::generatedBytes(0, 2'200'000);
    const std::string small = "small file\n";
    const std::string smallName = "with blank \xC3\xA9.txt";
    test::Routes routes{
        {"/f/big", Route{.bodySize = big.size()}},
        {"/f/empty", Route{.body = ""}},
        {"/f/small", Route{.body = small}},
    };
    TestHttpsServer files(routes);
    routes["/dl/files"] = jsonRoute(listing({
        entry("big.bin", "/f/big", big.size(), md5Hex(big)),
        entry(smallName, files.url("/f/small"), small.size(), md5Hex(small)),
        entry("empty.dat", "/f/empty", 0, md5Hex("")),
        R"({"url":"/f/small","length":1,"md5":"x"})",
        R"("not an object")",
        entry("../escape", "/f/small", small.size(), md5Hex(small)),
        entry("/tmp/abs", "/f/small", small.size(), md5Hex(small)),
        entry("sub/file", "/f/small", small.size(), md5Hex(small)),
    }));
    TestHttpsServer server(routes);
    {
        CapturedLog log(DEBUG);
        ASSERT_TRUE(download(server)) << log.text();
        EXPECT_TRUE(log.has("Downloading list of files from: /dl/files  REFID: REF123"));
        EXPECT_TRUE(log.has("  ** File: big.bin Size: 2200000 URL: /f/big"));
        EXPECT_EQ(log.count("Passed md5 check"), 3u);
    }
    EXPECT_EQ(fileText("big.bin"), big);
    EXPECT_EQ(fileText(smallName), small);
    EXPECT_EQ(fileText("empty.dat"), "");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()),
                            std::filesystem::directory_iterator()),
              3);
    EXPECT_FALSE(std::filesystem::exists(folder_.path().parent_path() / "escape"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/abs"));
    EXPECT_EQ(monitor_->reports.front(),
              (test::Report{Notice, 0, static_cast<int>(big.size() + small.size()), "file_length"}));

    const auto listingRequest = server.requests().front();
    EXPECT_EQ(listingRequest.target.rfind("/dl/files?machineid=", 0), 0u);
    EXPECT_NE(listingRequest.target.find("&refid=REF123"), std::string::npos);

    const std::size_t requestsBefore = server.requests().size() + files.requests().size();
    CapturedLog again(DEBUG);
    ASSERT_TRUE(download(server));
    EXPECT_EQ(again.count("File already exists -- Skipping"), 3u);
    EXPECT_EQ(server.requests().size() + files.requests().size(), requestsBefore + 1)
        << "only the listing is fetched again";
}

TEST_F(CloudConnectTest, ResumeRulesForPartialAndDamagedFiles) {
    const std::string big = test::generatedBytes(0, 2'000'000);
    const std::string exact = test::generatedBytes(0, 1048576);
    TestHttpsServer server({
        {"/dl/files", jsonRoute(listing({entry("big.bin", "/f/big", big.size(), md5Hex(big)),
                                         entry("exact.bin", "/f/exact", exact.size(), md5Hex(exact))}))},
        {"/f/big", Route{.bodySize = big.size()}},
        {"/f/exact", Route{.bodySize = exact.size()}},
    });
    struct Case {
        const char* name;
        std::string big;    // what lies on disk before the run
        std::string exact;
        bool resumesBig;
    };
    const Case cases[] = {
        {"partial big file resumes", big.substr(0, 500000), "", true},
        {"1 MiB file half present is fetched whole", "", exact.substr(0, 500000), false},
        {"larger than listed is fetched whole", big + "extra", "", false},
        {"right size but corrupt is deleted and fetched", std::string(big.size(), 'x'), "", false},
    };
    for (const auto& c : cases) {
        if (!c.big.empty()) {
            test::writeFile(folder_ / "big.bin", c.big);
        }
        if (!c.exact.empty()) {
            test::writeFile(folder_ / "exact.bin", c.exact);
        }
        const std::size_t before = server.requests().size();
        CapturedLog log(DEBUG);
        ASSERT_TRUE(download(server)) << c.name << "\n" << log.text();
        EXPECT_EQ(fileText("big.bin"), big) << c.name;
        EXPECT_EQ(fileText("exact.bin"), exact) << c.name;
        EXPECT_EQ(log.has("Partial file exists -- Resuming"), c.resumesBig) << c.name;
        bool sawRange = false;
        const auto requests = server.requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            if (requests[i].target == "/f/big" && requests[i].header("Range")) {
                EXPECT_EQ(*requests[i].header("Range"), "bytes=500000-") << c.name;
                sawRange = true;
            }
        }
        EXPECT_EQ(sawRange, c.resumesBig) << c.name;
        std::filesystem::remove(folder_ / "big.bin");
        std::filesystem::remove(folder_ / "exact.bin");
    }
    CapturedLog log(DEBUG);
    test::writeFile(folder_ / "big.bin", std::string(big.size(), 'x'));
    ASSERT_TRUE(download(server));
    EXPECT_TRUE(log.has("File already exists but is corrupt -- Deleting"));
}

TEST_F(CloudConnectTest, FailedAttemptsAreRetriedAndResumeWhereTheyStopped) {
    setTransferLimits({.connectTimeoutSeconds = 5, .lowSpeedBytesPerSecond = 1, .lowSpeedSeconds = 2});
    const std::uint64_t size = 3'000'000;
    const std::string content = test::generatedBytes(0, size);
    const Route whole{.bodySize = size};
    TestHttpsServer server({
        {"/dl/files", jsonRoute(listing({entry("cut.bin", "/f/cut", size, md5Hex(content)),
                                         entry("stall.bin", "/f/stall", size, md5Hex(content)),
                                         entry("ignores.bin", "/f/ignores", size, md5Hex(content))}))},
        {"/f/cut", Route{.bodySize = size, .cutAfter = 1'500'000, .then = {whole}}},
        {"/f/stall", Route{.bodySize = size, .hangAfter = 1'200'000, .then = {whole}}},
        // Ignores every Range; the partial file below makes the first attempt a resume.
        {"/f/ignores", Route{.bodySize = size, .ranges = false}},
    });
    test::writeFile(folder_ / "ignores.bin", content.substr(0, 1'100'000));
    CapturedLog log(DEBUG);
    ASSERT_TRUE(download(server)) << log.text();
    EXPECT_EQ(fileText("cut.bin"), content);
    EXPECT_EQ(fileText("stall.bin"), content);
    EXPECT_EQ(fileText("ignores.bin"), content);
    EXPECT_EQ(log.count("Error communicating with the with the server at: /f/"), 3u) << log.text();

    std::vector<std::string> ranges;
    for (const auto& request : server.requests()) {
        if (request.target.rfind("/dl/files", 0) != 0) {
            ranges.push_back(request.target + " " + request.header("Range").value_or("-"));
        }
    }
    EXPECT_EQ(ranges, (std::vector<std::string>{"/f/cut -", "/f/cut bytes=1500000-", "/f/stall -",
                                                "/f/stall bytes=1200000-",
                                                "/f/ignores bytes=1100000-", "/f/ignores -"}));
}

TEST_F(CloudConnectTest, FreshDownloadsAreDigestedAsTheyArriveResumedOnesAreReadBack) {
    const std::string big = test::generatedBytes(0, 1'500'000);
    TestHttpsServer server({
        {"/dl/files", jsonRoute(listing({entry("big.bin", "/f/big", big.size(), md5Hex(big))}))},
        {"/f/big", Route{.bodySize = big.size()}},
    });
    const auto md5Reports = [this] {
        std::size_t count = 0;
        for (const auto& report : monitor_->take()) {
            count += report.kind == Notice && report.text.rfind("md5://", 0) == 0 ? 1u : 0u;
        }
        return count;
    };
    ASSERT_TRUE(download(server));
    EXPECT_EQ(md5Reports(), 2u) << "only the check's start and end";

    test::writeFile(folder_ / "big.bin", big.substr(0, 700'000));
    ASSERT_TRUE(download(server));
    EXPECT_GT(md5Reports(), 1000u) << "a resumed file is read back, a report per KiB";
    EXPECT_EQ(fileText("big.bin"), big);

    // A corrupt transfer is caught either way.
    TestHttpsServer corrupt({
        {"/dl/files", jsonRoute(listing({entry("other.bin", "/f/other", 5, md5Hex("right"))}))},
        {"/f/other", Route{.body = "wrong"}},
    });
    EXPECT_FALSE(download(corrupt));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "other.bin"));
}

TEST_F(CloudConnectTest, FourFailuresEndTheSetAndLaterFilesAreNotTried) {
    TestHttpsServer server({
        {"/dl/files", jsonRoute(listing({entry("bad.bin", "/f/bad", 5, md5Hex("other")),
                                         entry("later.bin", "/f/later", 5, md5Hex("later"))}))},
        {"/f/bad", Route{.body = "hello"}},
        {"/f/later", Route{.body = "later"}},
    });
    CapturedLog log(DEBUG);
    EXPECT_FALSE(download(server));
    EXPECT_EQ(log.count("Failed md5 check -- deleting: "), 4u);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "bad.bin"));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "later.bin"));
    std::size_t fetches = 0;
    for (const auto& request : server.requests()) {
        EXPECT_NE(request.target, "/f/later");
        fetches += request.target == "/f/bad" ? 1u : 0u;
    }
    EXPECT_EQ(fetches, 4u);
}

TEST_F(CloudConnectTest, ReferenceArchiveIsAcceptedWithoutItsDigest) {
    TestHttpsServer server({
        {"/dl/files", jsonRoute(listing({entry("quorin-referenceFile.zip", "/f/ref", 3, md5Hex("nope"))}))},
        {"/f/ref", Route{.body = "zip"}},
    });
    ASSERT_TRUE(download(server));
    EXPECT_EQ(fileText("quorin-referenceFile.zip"), "zip");
}

TEST_F(CloudConnectTest, StoppedTransferKeepsItsPartialFileForTheNextRun) {
    const std::uint64_t size = 4'000'000;
    const std::string content = test::generatedBytes(0, size);
    TestHttpsServer server({
        {"/dl/files", jsonRoute(listing({entry("paused.bin", "/f/paused", size, md5Hex(content))}))},
        {"/f/paused", Route{.bodySize = size}},
    });
    monitor_ = std::make_shared<test::RecordingMonitor>();
    auto pausing = std::make_shared<test::RecordingMonitor>(false);
    {
        CapturedLog log(DEBUG);
        CloudConnect cloud(server.baseUrl());
        // Every report answers stop, as after Pause: the first transfer report ends the transfer.
        EXPECT_FALSE(cloud.DownloadFile("/f/paused", (folder_ / "paused.bin").string(), size,
                                        md5Hex(content), pausing));
        EXPECT_TRUE(log.has("File download complete."));
        EXPECT_TRUE(log.has("Failed md5 check -- deleting: "));
    }
    ASSERT_TRUE(std::filesystem::exists(folder_ / "paused.bin"));
    const auto kept = std::filesystem::file_size(folder_ / "paused.bin");
    EXPECT_LT(kept, size);
    EXPECT_EQ(fileText("paused.bin"), content.substr(0, kept));

    if (kept > 0) {
        CapturedLog log(DEBUG);
        ASSERT_TRUE(download(server));
        EXPECT_TRUE(log.has("Partial file exists -- Resuming"));
        EXPECT_EQ(server.requests().back().header("Range"), "bytes=" + std::to_string(kept) + "-");
    } else {
        ASSERT_TRUE(download(server));
    }
    EXPECT_EQ(fileText("paused.bin"), content);
}

TEST_F(CloudConnectTest, ListingFailures) {
    struct Case {
        const char* name;
        Route route;
        const char* line;
    };
    const Case cases[] = {
        {"401 json", jsonRoute(R"({"token":"UNAUTHORIZED","message":"no"})", 401), "Invalid server response from: "},
        {"503 json", jsonRoute(R"({"token":"E","message":"down"})", 503), "Invalid server response from: "},
        {"empty json", jsonRoute(""), "Invalid server response from: "},
    };
    for (const auto& c : cases) {
        TestHttpsServer server({{"/dl/files", c.route}});
        CapturedLog log(DEBUG);
        EXPECT_FALSE(download(server)) << c.name;
        EXPECT_TRUE(log.has(std::string(c.line) + server.baseUrl())) << c.name << "\n" << log.text();
    }
    {
        CapturedLog log(DEBUG);
        CloudConnect nowhere("https://127.0.0.1:1");
        EXPECT_FALSE(nowhere.DownloadFiles("R", folder_.path().string(), monitor_));
        EXPECT_TRUE(log.has("Error communicating with the with the server at: https://127.0.0.1:1"));
    }
    TestHttpsServer noFileset({{"/dl/files", jsonRoute(R"({"files":[]})")}});
    try {
        download(noFileset);
        ADD_FAILURE() << "no error";
    } catch (const json::Exception& error) {
        EXPECT_STREQ(error.what(), "Object member not found: fileset");
    }
    TestHttpsServer emptySet({{"/dl/files", jsonRoute(R"({"fileset":[]})")}});
    EXPECT_TRUE(download(emptySet));
}

}  // namespace
}  // namespace quorin::common::cloud
