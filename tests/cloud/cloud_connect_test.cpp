/*
 * Tests CloudConnect against TestHttpsServer instances on loopback, with the test CA trusted for
 * the whole binary. Each test builds a JSON listing served at /dl/files (a "fileset" array of
 * name, url, length and md5, sometimes sha256) plus routes for the files, calls DownloadFiles
 * through download or downloadInto, or DownloadFile directly, and then checks the files on disk,
 * the log lines captured by CapturedLog, the monitor's reports and the requests the servers
 * recorded. The fixture shortens the retry wait, keeps the machine id and XDG_STATE_HOME inside a
 * temporary folder, and TearDown puts back the process-wide retry wait, transfer limits and reply
 * size limit that single tests change.
 */
#include "cloud/cloud_connect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "cloud/cloud_response.h"
#include "cloud/listing_signature.h"
#include "http/curl_environment.h"
#include "http/machine_id.h"
#include "platform/owned_folder.h"
#include "support/deployment_values.h"
#include "support/json/elements.h"
#include "support/logging.h"
#include "support/md5_digest.h"
#include "support/signing_key.h"
#include "support/storage_error.h"
#include "tests/http/test_https_server.h"
#include "tests/http/trust_test_ca.h"
#include "tests/support/md5_text.h"
#include "tests/support/recording_monitor.h"
#include "tests/support/sha256_text.h"
#include "tests/test_util/captured_log.h"
#include "tests/test_util/env_override.h"
#include "tests/test_util/small_file_system.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::common::cloud {
namespace {

using test::CapturedLog;
using test::md5Hex;

using test::Route;
using test::TestHttpsServer;

// Registered during static initialisation, so the test CA is trusted before any test of this
// binary runs; googletest owns the environment, and the pointer only exists to make the call.
const auto* const trustTestCa = testing::AddGlobalTestEnvironment(new test::TrustTestCa);

// Entries are raw JSON joined with commas, so a test can slip in a malformed one; two entries give
// {"fileset":[e1,e2]}.
std::string listing(const std::vector<std::string>& entries) {
    std::string json = R"({"fileset":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        json += (i > 0 ? "," : "") + entries[i];
    }
    return json + "]}";
}

// Nothing is escaped: a name passed as "evil\\nX" reaches the JSON as the escape \n, which the
// parser turns into a newline, while a raw control byte stays raw.
std::string entry(const std::string& name, const std::string& url, std::uint64_t length,
                  const std::string& md5) {
    return R"({"name":")" + name + R"(","url":")" + url + R"(","length":)" +
           std::to_string(length) + R"(,"md5":")" + md5 + R"("})";
}

std::string entryWithSha256(const std::string& name, const std::string& url, std::uint64_t length,
                            const std::string& md5, const std::string& sha256) {
    std::string json = entry(name, url, length, md5);
    // pop_back drops the closing brace so the sha256 member can be appended inside the same
    // object.
    json.pop_back();
    return json + R"(,"sha256":")" + sha256 + R"("})";
}

Route jsonRoute(const std::string& body, int status = 200) {
    return Route{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body};
}

class CloudConnectTest : public testing::Test {
protected:
    // XDG_STATE_HOME inside store_ keeps the accepted listing records
    // (store_/state/quorin/listings) per test; the 10 ms retry wait keeps four-attempt cases
    // short; the machine id files live in store_ too.
    void SetUp() override {
        env_.withoutProxies();
        env_.set("XDG_STATE_HOME", (store_ / "state").string());
        setRetryWaitMilliseconds(10);
        overrideMachineIdStore(MachineIdStore{store_ / "machine", store_ / "user", "/etc/machine-id"});
    }
    // These settings are process-wide, so every test gets the values back whatever it changed: a
    // 2000 ms retry wait, default transfer limits and the 64 MiB reply limit.
    void TearDown() override {
        overrideMachineIdStore(std::nullopt);
        setRetryWaitMilliseconds(2000);
        setTransferLimits(TransferLimits{});
        setReplySizeLimit(kDefaultReplySizeLimit);
    }

    bool download(const TestHttpsServer& server) { return downloadInto(server, folder_.path()); }
    // A fresh CloudConnect for each run, always reference id REF123 and the fixture's monitor_,
    // which a test may replace beforehand.
    bool downloadInto(const TestHttpsServer& server, const std::filesystem::path& folder) {
        CloudConnect cloud(server.baseUrl());
        return cloud.DownloadFiles("REF123", folder.string(), monitor_);
    }
    // "target Range" of every request for a file (not the listing) since the `from`-th.
    static std::vector<std::string> fileRequests(const TestHttpsServer& server,
                                                 std::size_t from = 0) {
        // The prefix test also leaves out /dl/files.sig; a request with no Range header shows as
        // "-", for example "/f/big -" or "/f/big bytes=500000-".
        std::vector<std::string> seen;
        const auto requests = server.requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            if (requests[i].target.rfind("/dl/files", 0) != 0) {
                seen.push_back(requests[i].target + " " +
                               requests[i].header("Range").value_or("-"));
            }
        }
        return seen;
    }

    // The same in byte order: files of a set arrive side by side, in no fixed order.
    static std::vector<std::string> sortedFileRequests(const TestHttpsServer& server) {
        std::vector<std::string> seen = fileRequests(server);
        std::sort(seen.begin(), seen.end());
        return seen;
    }

    // The reply limit TearDown restores: 64 × 1024 × 1024 = 67,108,864 bytes.
    static constexpr std::int64_t kDefaultReplySizeLimit = 64 * 1024 * 1024;
    std::string fileText(const std::string& name) { return test::readFile(folder_ / name); }

    test::EnvOverride env_;
    test::TempDir store_;
    test::TempDir folder_;
    // A shared pointer so a test can swap in a PausingMonitor or a stopping RecordingMonitor
    // before the next run.
    std::shared_ptr<test::RecordingMonitor> monitor_ = std::make_shared<test::RecordingMonitor>();
};

TEST_F(CloudConnectTest, CheckConnectionOutcomes) {
    struct Case {
        const char* name;
        Route route;
        bool ok;
        const char* line;
    };
    // A 204 is refused even though it is a success code; the error JSON's token appears twice in
    // the reason; "/up" is only reached by following the redirect.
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
    // Port 1 on loopback has no listener, so the request fails before any HTTP reply.
    CloudConnect nowhere("https://127.0.0.1:1");
    EXPECT_FALSE(nowhere.CheckConnection());
    EXPECT_TRUE(log.has("Connection check failed -- Reason: Could not communicate"));
}

TEST_F(CloudConnectTest, DownloadsAndVerifiesAWholeSetThenSkipsItOnTheNextRun) {
    const std::string big = test::generatedBytes(0, 2'200'000);
    const std::string small = "small file\n";
    // A space and a UTF-8 é in the name check that such names are written as they are.
    const std::string smallName = "with blank \xC3\xA9.txt";
    test::Routes routes{
        {"/f/big", Route{.bodySize = big.size()}},
        {"/f/empty", Route{.body = ""}},
        {"/f/small", Route{.body = small}},
    };
    // routes is copied here before /dl/files is added, so "files" serves only the file bodies and
    // the listing can point at it with an absolute URL.
    TestHttpsServer files(routes);
    // Three valid entries, then one without a name, one that is not an object, and names that
    // leave the folder, are absolute or hold a slash; only the first three may land.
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
    // Exactly three entries in the folder: none of the refused names created anything.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()),
                            std::filesystem::directory_iterator()),
              3);
    EXPECT_FALSE(std::filesystem::exists(folder_.path().parent_path() / "escape"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/abs"));
    // The first report is the set's total, 2,200,000 + 11 = 2,200,011 bytes; the refused entries
    // add nothing although they are listed.
    EXPECT_EQ(monitor_->reports.front(),
              (test::Report{Notice, 0, static_cast<int>(big.size() + small.size()), "file_length"}));

    const auto listingRequest = server.requests().front();
    // The listing is asked for with the machine id first and the reference id after it.
    EXPECT_EQ(listingRequest.target.rfind("/dl/files?machineid=", 0), 0u);
    EXPECT_NE(listingRequest.target.find("&refid=REF123"), std::string::npos);

    // Requests are counted on both servers, since small.txt comes from "files" by its absolute
    // URL.
    const std::size_t requestsBefore = server.requests().size() + files.requests().size();
    CapturedLog again(DEBUG);
    ASSERT_TRUE(download(server));
    EXPECT_EQ(again.count("File already exists -- Skipping"), 3u);
    EXPECT_EQ(server.requests().size() + files.requests().size(), requestsBefore + 1)
        << "only the listing is fetched again";
}

TEST_F(CloudConnectTest, ResumeRulesForPartialAndDamagedFiles) {
    const std::string big = test::generatedBytes(0, 2'000'000);
    // Exactly 1 MiB; the case below expects half of it on disk to be fetched whole, while half of
    // the 2 MB file is resumed.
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
    // Each case starts from what it writes: the loop removes both files at its end.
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
        // Only requests made in this case are looked at; a resume must ask from the exact length
        // on disk, here 500,000.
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
    // The deletion line comes from a file of the listed size whose digest is wrong.
    CapturedLog log(DEBUG);
    test::writeFile(folder_ / "big.bin", std::string(big.size(), 'x'));
    ASSERT_TRUE(download(server));
    EXPECT_TRUE(log.has("File already exists but is corrupt -- Deleting"));
}

TEST_F(CloudConnectTest, FailedAttemptsAreRetriedAndResumeWhereTheyStopped) {
    // A transfer below 1 byte a second for 2 seconds is given up, which turns the server's hang
    // into a failed attempt instead of a wait.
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
    // Two communication failures, the cut and the stall; the refused whole body of /f/ignores is
    // logged differently, once.
    EXPECT_EQ(log.count("Error communicating with the with the server at: /f/"), 2u) << log.text();
    EXPECT_EQ(log.count("Invalid server response from: /f/ignores"), 1u)
        << "the whole file is refused";

    // The files run side by side: each file's attempts are in order, whatever the others did.
    std::map<std::string, std::vector<std::string>> ranges;
    for (const auto& request : server.requests()) {
        if (request.target.rfind("/dl/files", 0) != 0) {
            ranges[request.target].push_back(request.header("Range").value_or("-"));
        }
    }
    EXPECT_EQ(ranges, (std::map<std::string, std::vector<std::string>>{
                          {"/f/cut", {"-", "bytes=1500000-"}},
                          {"/f/stall", {"-", "bytes=1200000-"}},
                          {"/f/ignores", {"bytes=1100000-", "-"}}}));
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
    // A fresh download is digested while it arrives, so the check shows only its start and its
    // end.
    EXPECT_EQ(md5Reports(), 2u) << "only the check's start and end";

    test::writeFile(folder_ / "big.bin", big.substr(0, 700'000));
    ASSERT_TRUE(download(server));
    // Reading back 1,500,000 bytes at a report per KiB gives about 1,465 reports, well over 1000.
    EXPECT_GT(md5Reports(), 1000u) << "a resumed file is read back, a report per KiB";
    EXPECT_EQ(fileText("big.bin"), big);

    // A corrupt transfer is caught either way.
    TestHttpsServer corrupt({
        {"/dl/files", jsonRoute(listing({entry("other.bin", "/f/other", 5, md5Hex("right"))}))},
        {"/f/other", Route{.body = "wrong"}},
    });
    // "wrong" has the listed 5 bytes, so only the digest can catch it; the failed file is deleted.
    EXPECT_FALSE(download(corrupt));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "other.bin"));
}

// A failed attempt ends that file's attempt only: the other files are fetched once and accepted
// meanwhile, and the failing one is tried again after the pause, up to four times. A file that
// fails its fourth fails the set, and whatever still runs stops with its partial file kept.
TEST_F(CloudConnectTest, AFailingFileIsRetriedAloneWhileTheOthersGoOn) {
    // 100 ms between attempts: long enough to notice, short beside the slow file's two seconds.
    setRetryWaitMilliseconds(100);
    const std::string good = "good file";
    const std::uint64_t flakySize = 4000;
    const std::string flaky = test::generatedBytes(0, flakySize);
    const std::uint64_t slowSize = 2'000'000;
    const std::string slow = test::generatedBytes(0, slowSize);
    struct Case {
        const char* name;
        Route failing;
        bool accepted;
    };
    // The first route fails all four attempts and sinks the set; the second fails three ways (cut
    // after 100 bytes, a 503, wrong bytes) before its fourth answer is right.
    const Case cases[] = {
        {"wrong bytes every time", Route{.body = std::string(flakySize, 'x')}, false},
        {"three failures of three kinds, then the file",
         Route{.bodySize = flakySize,
               .cutAfter = 100,
               .then = {Route{.status = 503, .body = "busy"},
                        Route{.body = std::string(flakySize, 'x')}, Route{.bodySize = flakySize}}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"failing.bin", "good.txt", "slow.bin"}) {
            std::filesystem::remove(folder_ / name);
        }
        TestHttpsServer server({
            {"/dl/files",
             jsonRoute(listing({entry("failing.bin", "/f/failing", flakySize, md5Hex(flaky)),
                                entry("good.txt", "/f/good", good.size(), md5Hex(good)),
                                entry("slow.bin", "/f/slow", slowSize, md5Hex(slow))}))},
            {"/f/failing", c.failing},
            {"/f/good", Route{.body = good}},
            {"/f/slow", Route{.bodySize = slowSize, .bytesPerSecond = 1'000'000}},
        });
        CapturedLog log(INFO);
        EXPECT_EQ(download(server), c.accepted) << log.text();
        std::map<std::string, std::size_t> fetches;
        for (const std::string& request : fileRequests(server)) {
            ++fetches[request];
        }
        // In both cases the failing file is asked for four times and the others once: a failure
        // does not restart the rest.
        EXPECT_EQ(fetches, (std::map<std::string, std::size_t>{
                               {"/f/failing -", 4}, {"/f/good -", 1}, {"/f/slow -", 1}}));
        EXPECT_EQ(fileText("good.txt"), good);
        if (c.accepted) {
            EXPECT_EQ(fileText("failing.bin"), flaky);
            EXPECT_EQ(fileText("slow.bin"), slow);
            continue;
        }
        EXPECT_EQ(log.count("Failed md5 check -- deleting: "), 4u);
        EXPECT_FALSE(std::filesystem::exists(folder_ / "failing.bin"));
        // Stopped when the set failed, long before its paced bytes were all sent.
        const std::string kept = fileText("slow.bin");
        // The kept part must be a true beginning of the file, shorter than it.
        EXPECT_LT(kept.size(), slowSize);
        EXPECT_EQ(kept, slow.substr(0, kept.size()));
        EXPECT_TRUE(log.has("Download stopped with the set -- the partial file is kept: " +
                            (folder_ / "slow.bin").string()))
            << log.text();
    }
}

// The files of a set overlap: a small file listed after a slow one does not wait for it.
TEST_F(CloudConnectTest, AFileListedLaterMayFinishFirstAndBothAreAccepted) {
    const std::uint64_t slowSize = 300'000;
    const std::string slow = test::generatedBytes(0, slowSize);
    const std::string quick = "quick file";
    TestHttpsServer server({
        {"/dl/files", jsonRoute(listing({entry("slow.bin", "/f/slow", slowSize, md5Hex(slow)),
                                         entry("quick.txt", "/f/quick", quick.size(), md5Hex(quick))}))},
        {"/f/slow", Route{.bodySize = slowSize, .bytesPerSecond = 300'000}},
        {"/f/quick", Route{.body = quick}},
    });
    CapturedLog log(INFO);
    ASSERT_TRUE(download(server)) << log.text();
    EXPECT_EQ(fileText("slow.bin"), slow);
    EXPECT_EQ(fileText("quick.txt"), quick);
    const std::string text = log.text();
    // The log is searched as one text, so a smaller offset means an earlier line.
    const auto quickEnded = text.find("Transfer ended: " + (folder_ / "quick.txt").string());
    const auto slowEnded = text.find("Transfer ended: " + (folder_ / "slow.bin").string());
    ASSERT_NE(quickEnded, std::string::npos) << text;
    ASSERT_NE(slowEnded, std::string::npos) << text;
    EXPECT_LT(quickEnded, slowEnded) << text;
    EXPECT_LT(text.find("Downloading File: " + (folder_ / "quick.txt").string()),
              text.find("File download complete."))
        << "the second file started before the first one's transfer ended";
    EXPECT_EQ(log.count("Passed md5 check"), 2u);
    // The set's progress is the sum over the files, never beyond the set.
    std::int64_t last = 0;
    for (const auto& report : monitor_->reports) {
        if (report.kind == Progress) {
            EXPECT_LE(report.now, static_cast<std::int64_t>(slowSize + quick.size()));
            last = report.now;
        }
    }
    EXPECT_EQ(last, static_cast<std::int64_t>(slowSize + quick.size()));
    // The quick file's check is over while the slow one still arrives, so the dialog goes on
    // showing the transfer; the slow one's, with nothing else in flight, is shown.
    std::vector<std::string> checks;
    for (const auto& report : monitor_->reports) {
        if (report.kind == Notice && report.text.rfind("md5://", 0) == 0) {
            checks.push_back(report.text);
        }
    }
    // Only the slow file's check start and end are shown: the quick file's check ran while the
    // slow transfer was still in flight.
    const std::string slowCheck = "md5://" + (folder_ / "slow.bin").string();
    EXPECT_EQ(checks, (std::vector<std::string>{slowCheck, slowCheck}));
}

// As many files at once as there are connections to the host (HTTP/1.1, as the test server
// speaks), and only a few large ones, whose digests hold megabytes each while they arrive.
TEST_F(CloudConnectTest, FilesArriveSideBySideUpToTheirLimits) {
    struct Case {
        const char* name;
        std::size_t files;
        std::uint64_t size;
        std::uint64_t bytesPerSecond;
        int most;  // files in flight at once
    };
    // Twenty small files peak at 16 in flight, six large ones at 4.
    const Case cases[] = {
        {"small files, one a connection", 20, 50'000, 100'000, 16},
        {"large files", 6, 1'200'000, 2'000'000, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir folder;
        const std::string content = test::generatedBytes(0, c.size);
        test::Routes routes;
        std::vector<std::string> entries;
        for (std::size_t i = 0; i < c.files; ++i) {
            const std::string name = "file" + std::to_string(i) + ".bin";
            // Paced so the transfers overlap long enough for the peak to be reached: 50,000 bytes
            // at 100,000 a second last half a second each.
            routes["/f/" + name] = Route{.bodySize = c.size, .bytesPerSecond = c.bytesPerSecond};
            entries.push_back(entry(name, "/f/" + name, c.size, md5Hex(content)));
        }
        routes["/dl/files"] = jsonRoute(listing(entries));
        TestHttpsServer server(routes);
        CapturedLog log(INFO);
        ASSERT_TRUE(downloadInto(server, folder.path())) << log.text();
        // Each file's start and the end of its transfer, in the log's order.
        int running = 0;
        int most = 0;
        const std::string text = log.text();
        // Walks the log line by line: a start adds one and an end takes one off, and most keeps
        // the highest count seen; a final count of zero shows every start was matched by an end.
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            const std::string line = text.substr(at, end - at);
            running += line.find("Downloading File: ") != std::string::npos ? 1 : 0;
            running -= line.find("Transfer ended: ") != std::string::npos ? 1 : 0;
            most = std::max(most, running);
            at = end + 1;
        }
        EXPECT_EQ(running, 0);
        EXPECT_EQ(most, c.most) << text;
        EXPECT_EQ(log.count("Passed md5 check"), c.files);
    }
}

// Answers stop for the reports of one file's transfer once bytes of every watched transfer have
// arrived, as the dialog's monitor does for all of them after Pause. A report whose set total
// grew tells that its own transfer's bytes grew: no file completes meanwhile.
class PausingMonitor : public test::RecordingMonitor {
public:
    // watched are the transfers (their report text) that must first show growth; stopped is the
    // one whose reports then answer stop.
    PausingMonitor(std::set<std::string> watched, std::string stopped)
        : waiting_(std::move(watched)), stopped_(std::move(stopped)) {}

    // A Progress report whose sum rose above the last one removes its text from waiting_: sums 0
    // then 100 on "/f/b.bin" mark b as arriving.
    bool progress(ProgressKind kind, std::int64_t now, std::int64_t total,
                  std::string text) override {
        if (kind == Progress) {
            if (now > lastSum_) {
                waiting_.erase(text);
            }
            // lastSum_ follows every Progress report, grown or not, so each rise is measured from
            // the report just before.
            lastSum_ = now;
        }
        const bool stop = waiting_.empty() && text == stopped_;
        RecordingMonitor::progress(kind, now, total, std::move(text));
        // false answers stop, only for the watched transfer named stopped_, and only once every
        // watched transfer has grown.
        return !stop;
    }

private:
    std::set<std::string> waiting_;
    std::string stopped_;
    std::int64_t lastSum_ = 0;
};

// One transfer stopped by the monitor (Pause) stops all of them at once: no attempt follows,
// every partial file stays, and the next run resumes each where it stopped.
TEST_F(CloudConnectTest, PauseStopsEveryTransferAndTheNextRunResumesEachPartialFile) {
    const std::uint64_t size = 1'500'000;
    const std::vector<std::string> names{"a.bin", "b.bin", "c.bin"};
    test::Routes routes;
    std::vector<std::string> entries;
    std::set<std::string> paths;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string path = "/f/" + names[i];
        // Paced the first time; the next run gets the rest at once.
        routes[path] = Route{.bodySize = size, .bytesPerSecond = 200'000,
                             .then = {Route{.bodySize = size}}};
        entries.push_back(entry(names[i], path, size, md5Hex(test::generatedBytes(0, size))));
        paths.insert(path);
    }
    routes["/dl/files"] = jsonRoute(listing(entries));
    TestHttpsServer server(routes);
    const std::string content = test::generatedBytes(0, size);

    // Stopping /f/a.bin only after all three grew ensures each file has bytes on disk when the
    // pause comes.
    monitor_ = std::make_shared<PausingMonitor>(paths, "/f/a.bin");
    {
        CapturedLog log(INFO);
        EXPECT_FALSE(download(server)) << log.text();
        for (const std::string& name : names) {
            EXPECT_TRUE(log.has("Download paused -- the partial file is kept: " +
                                (folder_ / name).string()))
                << name << "\n" << log.text();
        }
        // Three starts and no more: a pause is not retried.
        EXPECT_EQ(log.count("Downloading File: "), names.size()) << "no attempt after the pause";
    }
    EXPECT_EQ(fileRequests(server).size(), names.size()) << "no request after the pause";
    std::vector<std::string> resumes;
    std::size_t resumed = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string kept = fileText(name);
        EXPECT_LT(kept.size(), size) << "stopped, not finished";
        EXPECT_EQ(kept, content.substr(0, kept.size()));
        // The next run's expected requests follow from the kept lengths, for example 400,000 bytes
        // kept gives "bytes=400000-".
        resumes.push_back("/f/" + name + " " +
                          (kept.empty() ? std::string("-") : "bytes=" + std::to_string(kept.size()) + "-"));
        resumed += kept.empty() ? 0u : 1u;
    }
    EXPECT_EQ(resumed, names.size()) << "the pause came while every file was arriving";

    const std::size_t before = server.requests().size();
    // A plain monitor that never stops, for the resuming run.
    monitor_ = std::make_shared<test::RecordingMonitor>();
    CapturedLog log(INFO);
    ASSERT_TRUE(download(server)) << log.text();
    // Only the requests of the second run, sorted because files run side by side.
    std::vector<std::string> fetched = fileRequests(server, before);
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, resumes);
    EXPECT_EQ(log.count("Partial file exists -- Resuming"), resumed);
    for (const std::string& name : names) {
        EXPECT_EQ(fileText(name), content) << name;
    }
}

TEST_F(CloudConnectTest, StoppedTransferKeepsItsPartialFileForTheNextRun) {
    const std::uint64_t size = 4'000'000;
    const std::string content = test::generatedBytes(0, size);
    TestHttpsServer server({
        {"/dl/files", jsonRoute(listing({entry("paused.bin", "/f/paused", size, md5Hex(content))}))},
        {"/f/paused", Route{.bodySize = size}},
    });
    monitor_ = std::make_shared<test::RecordingMonitor>();
    // Built with false, this monitor answers stop to every report, as the comment below says.
    auto pausing = std::make_shared<test::RecordingMonitor>(false);
    {
        CapturedLog log(DEBUG);
        CloudConnect cloud(server.baseUrl());
        // Every report answers stop, as after Pause: the first transfer report ends the transfer.
        EXPECT_FALSE(cloud.DownloadFile("/f/paused", (folder_ / "paused.bin").string(), size,
                                        md5Hex(content), pausing));
        // A pause is no failure: the log says what happened, not that a check failed.
        EXPECT_TRUE(log.has("Download paused -- the partial file is kept: ")) << log.text();
        EXPECT_FALSE(log.has("File download complete.")) << log.text();
        EXPECT_FALSE(log.has("Failed md5 check")) << log.text();
    }
    ASSERT_TRUE(std::filesystem::exists(folder_ / "paused.bin"));
    const auto kept = std::filesystem::file_size(folder_ / "paused.bin");
    EXPECT_LT(kept, size);
    EXPECT_EQ(fileText("paused.bin"), content.substr(0, kept));

    // A pause before the first byte leaves an empty file, which has nothing to resume from.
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
        // Each refusal of the listing names the service's base URL in the log.
        EXPECT_TRUE(log.has(std::string(c.line) + server.baseUrl())) << c.name << "\n" << log.text();
    }
    {
        CapturedLog log(DEBUG);
        CloudConnect nowhere("https://127.0.0.1:1");
        EXPECT_FALSE(nowhere.DownloadFiles("R", folder_.path().string(), monitor_));
        EXPECT_TRUE(log.has("Error communicating with the with the server at: https://127.0.0.1:1"));
    }
    TestHttpsServer noFileset({{"/dl/files", jsonRoute(R"({"files":[]})")}});
    // A listing without "fileset" throws json::Exception out of DownloadFiles rather than
    // returning false.
    try {
        download(noFileset);
        ADD_FAILURE() << "no error";
    } catch (const json::Exception& error) {
        EXPECT_STREQ(error.what(), "Object member not found: fileset");
    }
    TestHttpsServer emptySet({{"/dl/files", jsonRoute(R"({"fileset":[]})")}});
    // An empty set is a success with nothing to fetch.
    EXPECT_TRUE(download(emptySet));
}

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST_F(CloudConnectTest, TooLittleFreeSpaceStopsTheRunBeforeAnyFileIsFetched) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::uint64_t>> listed;  // name, length
        std::map<std::string, std::uint64_t> present;  // bytes of a listed file already on disk
        std::uint64_t stale;                           // bytes of an unlisted file in the folder
        std::uint64_t freeLeft;
        std::string refusal;  // empty: the set is fetched
    };
    // What is needed is what is still missing: 5 − 3 = 2 MiB for a partial file; a complete file
    // adds nothing (3 + 0.5 listed, 0.5 needed); a 1 MiB file half present counts whole, 1 MiB
    // against 768 KiB; an unlisted 2 MiB file counts as space, 1 + 2 free for 2 needed.
    const Case cases[] = {
        {"missing file larger than the space",
         {{"big.bin", 3 * kMiB}},
         {},
         0,
         2 * kMiB,
         "3.0 MiB needed, 2.0 MiB available"},
        {"a partial file counts what it lacks",
         {{"big.bin", 5 * kMiB}},
         {{"big.bin", 3 * kMiB}},
         0,
         kMiB,
         "2.0 MiB needed, 1.0 MiB available"},
        {"a partial file that fits is resumed",
         {{"big.bin", 3 * kMiB + kMiB / 2}},
         {{"big.bin", 3 * kMiB}},
         0,
         kMiB,
         ""},
        {"a complete file counts nothing",
         {{"done.bin", 3 * kMiB}, {"small.bin", kMiB / 2}},
         {{"done.bin", 3 * kMiB}},
         0,
         kMiB,
         ""},
        {"a small partial file is fetched whole",
         {{"small.bin", kMiB}},
         {{"small.bin", kMiB / 2}},
         0,
         768 * 1024,
         "1.0 MiB needed, 768.0 KiB available"},
        {"a stale file makes room first", {{"new.bin", 2 * kMiB}}, {}, 2 * kMiB, kMiB, ""},
    };
    test::TempDir mounts;
    int index = 0;
    for (const auto& c : cases) {
        // A small 16 MiB file system per case, so its free space can be set; without the means to
        // mount one the test is skipped.
        test::SmallFileSystem fs(mounts / ("fs" + std::to_string(++index)), 16 * kMiB);
        if (!fs.mounted()) {
            GTEST_SKIP() << fs.skipReason();
        }
        // The filler goes beside the download folder: inside, it would be removed as stale.
        const std::filesystem::path folder = fs.folder() / "quorin_dlREF123";
        std::filesystem::create_directory(folder);
        test::Routes routes;
        std::vector<std::string> entries;
        for (const auto& [name, length] : c.listed) {
            routes["/f/" + name] = Route{.bodySize = length};
            entries.push_back(
                entry(name, "/f/" + name, length, md5Hex(test::generatedBytes(0, length))));
        }
        routes["/dl/files"] = jsonRoute(listing(entries));
        for (const auto& [name, bytes] : c.present) {
            test::writeFile(folder / name, test::generatedBytes(0, bytes));
        }
        if (c.stale > 0) {
            test::writeFile(folder / "old-set.zip", std::string(c.stale, 'o'));
        }
        // Filled last, after the partial and stale files are written, so freeLeft is what remains
        // with them on disk.
        fs.fillLeaving(c.freeLeft);
        TestHttpsServer server(routes);
        CapturedLog log(INFO);
        if (c.refusal.empty()) {
            EXPECT_TRUE(downloadInto(server, folder)) << c.name << "\n" << log.text();
            for (const auto& [name, length] : c.listed) {
                EXPECT_EQ(test::readFile(folder / name), test::generatedBytes(0, length)) << c.name;
            }
            continue;
        }
        const std::string message =
            "Not enough free space in " + folder.string() + ": " + c.refusal;
        // The refusal is a StorageError thrown out of the run, its text exactly the logged
        // message.
        try {
            downloadInto(server, folder);
            ADD_FAILURE() << c.name << ": no StorageError\n" << log.text();
        } catch (const StorageError& error) {
            EXPECT_EQ(error.what(), message) << c.name;
        }
        EXPECT_TRUE(log.has("ERROR: " + message)) << c.name << "\n" << log.text();
        // Nothing is fetched, and the files already on disk are left as they were.
        EXPECT_TRUE(fileRequests(server).empty()) << c.name << ": nothing is fetched";
        for (const auto& [name, bytes] : c.present) {
            EXPECT_EQ(test::readFile(folder / name), test::generatedBytes(0, bytes))
                << c.name << ": what is on disk stays";
        }
    }
}

TEST_F(CloudConnectTest, AFileThatCannotBeWrittenStopsWithItsReasonAndKeepsWhatArrived) {
    const std::uint64_t size = 1'000'000;
    const std::string content = test::generatedBytes(0, size);
    struct Case {
        const char* name;
        bool readOnly;
        const char* reason;
    };
    const Case cases[] = {
        {"a disk that fills during the transfer", false, "No space left on device"},
        {"a read-only folder", true, "Read-only file system"},
    };
    test::TempDir mounts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A 1 MiB file system with 256 KiB left cannot take the 1,000,000-byte file.
        test::SmallFileSystem disk(mounts / c.name, 1024 * 1024);
        if (!disk.mounted()) {
            GTEST_SKIP() << disk.skipReason();
        }
        disk.fillLeaving(256 * 1024);
        if (c.readOnly) {
            // Read-only after filling, so the file cannot be created at all and nothing is kept.
            ASSERT_TRUE(disk.makeReadOnly());
        }
        TestHttpsServer server({{"/f/big", Route{.bodySize = size}}});
        const std::filesystem::path path = disk.folder() / "big.bin";
        CapturedLog log(INFO);
        CloudConnect cloud(server.baseUrl());
        const std::string message = "Cannot write " + path.string() + ": " + c.reason;
        try {
            cloud.DownloadFile("/f/big", path.string(), static_cast<std::int64_t>(size),
                               md5Hex(content), monitor_);
            ADD_FAILURE() << "no StorageError\n" << log.text();
        } catch (const StorageError& error) {
            EXPECT_EQ(error.what(), message);
        }
        EXPECT_TRUE(log.has("ERROR: " + message)) << log.text();
        // A write failure ends with one request: it is not retried like a transfer failure.
        EXPECT_EQ(fileRequests(server).size(), 1u);
        if (!c.readOnly) {
            // What fitted stays, a true beginning of the file, for the next run to resume.
            const std::string kept = test::readFile(path);
            EXPECT_GT(kept.size(), 0u);
            EXPECT_LT(kept.size(), size);
            EXPECT_EQ(kept, content.substr(0, kept.size()));
        }
    }
}

TEST_F(CloudConnectTest, AFileNeverGrowsBeyondItsListedLength) {
    const std::uint64_t small = 3000;
    const std::string smallContent = test::generatedBytes(0, small);
    const std::uint64_t big = 1'500'000;
    const std::uint64_t partial = 1'100'000;
    const std::string bigContent = test::generatedBytes(0, big);
    const std::string rest = bigContent.substr(partial);
    const std::string resumed = "bytes=" + std::to_string(partial) + "-";
    struct Case {
        const char* name;
        Route route;
        bool isBig;  // the 1.5 MB file, with its first 1.1 MB on disk; else the 3000-byte one
        std::string md5;
        bool ok;
        std::size_t overruns;  // "more than the N bytes expected" lines
        std::vector<std::string> fetches;
    };
    const std::string smallMd5 = md5Hex(smallContent);
    const std::string bigMd5 = md5Hex(bigContent);
    const std::vector<std::string> once{"/f/file -"};
    // Overruns are cut at the listed length: too long a body passes its digest once trimmed;
    // libcurl stops at Content-Length itself, so no overrun is logged; a 206 that promises 100
    // bytes but sends more keeps 1,100,100 bytes and the retry resumes from 1,200,000.
    const Case cases[] = {
        {"Content-Length longer than listed", Route{.bodySize = small + 1000}, false, smallMd5,
         true, 1, once},
        {"chunked body longer than listed", Route{.bodySize = small + 1000, .chunked = true}, false,
         smallMd5, true, 1, once},
        {"longer than listed and wrong every time", Route{.bodySize = small + 1000}, false,
         md5Hex("other content"), false, 4, std::vector<std::string>(4, "/f/file -")},
        // libcurl reads no further than the Content-Length, whatever follows it.
        {"more bytes than the Content-Length says",
         Route{.headers = {{"Content-Length", std::to_string(small)}},
               .body = smallContent + std::string(5000, 'x')},
         false, smallMd5, true, 0, once},
        {"resume answered with more than the rest",
         Route{.status = 206,
               .headers = {{"Content-Range", "bytes " + std::to_string(partial) + "-" +
                                                 std::to_string(big - 1) + "/" +
                                                 std::to_string(big)}},
               .body = rest + "trailing bytes",
               .chunked = true},
         true,
         bigMd5,
         true,
         1,
         {"/f/file " + resumed}},
        {"more bytes than the Content-Range says",
         Route{.status = 206,
               .headers = {{"Content-Range", "bytes " + std::to_string(partial) + "-" +
                                                 std::to_string(partial + 99) + "/" +
                                                 std::to_string(big)}},
               .body = rest,
               .chunked = true,
               .then = {Route{.bodySize = big}}},
         true,
         bigMd5,
         true,
         1,
         {"/f/file " + resumed, "/f/file bytes=" + std::to_string(partial + 100) + "-"}},
    };
    for (const auto& c : cases) {
        // The large cases start from 1,100,000 bytes on disk, so their first request is
        // "bytes=1100000-".
        const std::uint64_t listed = c.isBig ? big : small;
        TestHttpsServer server(
            {{"/dl/files", jsonRoute(listing({entry("file.bin", "/f/file", listed, c.md5)}))},
             {"/f/file", c.route}});
        std::filesystem::remove(folder_ / "file.bin");
        if (c.isBig) {
            test::writeFile(folder_ / "file.bin", bigContent.substr(0, partial));
        }
        CapturedLog log(INFO);
        EXPECT_EQ(download(server), c.ok) << c.name << "\n" << log.text();
        EXPECT_EQ(std::filesystem::file_size(folder_ / "file.bin"), listed) << c.name;
        EXPECT_EQ(fileText("file.bin"), c.isBig ? bigContent : smallContent) << c.name;
        // Counts the lines logged when a server sends past the expected length, one for each
        // attempt that did.
        EXPECT_EQ(log.count("  Reason: The server sent more than the "), c.overruns)
            << c.name << "\n"
            << log.text();
        EXPECT_EQ(fileRequests(server), c.fetches) << c.name;
    }
}

TEST_F(CloudConnectTest, AReplyBeyondTheSizeLimitIsNotRead) {
    const std::string body = listing({entry("a.txt", "/f/a", 1, md5Hex("a"))});
    const std::string errorBody = R"({"token":"E","message":")" + std::string(200, 'm') + R"("})";
    struct Case {
        const char* name;
        Route route;
        std::int64_t limit;
        bool ok;
    };
    // A limit equal to the body's size is accepted and one byte less is refused, with and without
    // Content-Length; an error reply of over 100 bytes is refused too.
    const Case cases[] = {
        {"listing at the limit", jsonRoute(body), static_cast<std::int64_t>(body.size()), true},
        {"listing one byte over", jsonRoute(body), static_cast<std::int64_t>(body.size()) - 1,
         false},
        {"chunked listing over",
         Route{.headers = {{"Content-Type", "application/json"}}, .body = body, .chunked = true},
         static_cast<std::int64_t>(body.size()) - 1, false},
        {"error body over", jsonRoute(errorBody, 503), 100, false},
    };
    for (const auto& c : cases) {
        TestHttpsServer server({{"/dl/files", c.route}, {"/f/a", Route{.body = "a"}}});
        // Set for each case; TearDown puts back the default after the last.
        setReplySizeLimit(c.limit);
        CapturedLog log(INFO);
        EXPECT_EQ(download(server), c.ok) << c.name << "\n" << log.text();
        // The log names the limit in force, for example "larger than the 99 bytes allowed" when
        // the body has 100.
        const std::string reason = "ERROR:   Reason: The reply of the server is larger than the " +
                                   std::to_string(c.limit) + " bytes allowed; it is not read";
        EXPECT_EQ(log.has(reason), !c.ok) << c.name << "\n" << log.text();
        EXPECT_EQ(log.has("Invalid server response from: " + server.baseUrl()), !c.ok) << c.name;
        EXPECT_EQ(std::filesystem::exists(folder_ / "a.txt"), c.ok) << c.name;
        std::filesystem::remove(folder_ / "a.txt");
    }
}

TEST_F(CloudConnectTest, AListingOfAHundredThousandFilesIsReadWhole) {
    constexpr int kFiles = 100'000;
    std::vector<std::string> entries;
    entries.reserve(kFiles);
    std::int64_t total = 0;
    for (int i = 0; i < kFiles; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "product-component-%06d-of-the-set.cab", i);
        // Lengths cycle 1 to 1000, so the total is 100 × 500,500 = 50,050,000 bytes, which the
        // first report must show.
        const std::int64_t length = 1 + i % 1000;
        total += length;
        // The first file cannot be verified: the run ends there, after the whole listing was read.
        entries.push_back(entry(name, i == 0 ? "/f/first" : std::string("/dl/file/REF123/") + name,
                                static_cast<std::uint64_t>(length),
                                "0123456789abcdef0123456789abcdef"));
    }
    const std::string body = listing(entries);
    // More than 15,000,000 bytes of JSON, yet below the 64 MiB reply limit.
    ASSERT_GT(body.size(), 15'000'000u);
    TestHttpsServer server({{"/dl/files", jsonRoute(body)}, {"/f/first", Route{.body = "x"}}});
    CapturedLog log(INFO);
    EXPECT_FALSE(download(server));
    EXPECT_EQ(log.count("  ** File: product-component-"), static_cast<std::size_t>(kFiles));
    EXPECT_TRUE(log.has("  ** File: product-component-099999-of-the-set.cab Size: 1000 URL: "));
    EXPECT_EQ(monitor_->reports.front(), (test::Report{Notice, 0, total, "file_length"}));
    // Files that cannot be verified: the set ends when the first of them has had its four
    // attempts, and no file has more.
    std::map<std::string, std::size_t> fetches;
    for (const std::string& request : fileRequests(server)) {
        ++fetches[request];
    }
    std::size_t most = 0;
    for (const auto& [request, count] : fetches) {
        most = std::max(most, count);
    }
    // No file gets more than four attempts, and the set stops before every file was even tried.
    EXPECT_EQ(most, 4u);
    EXPECT_GE(fetches["/f/first -"], 1u);
    EXPECT_LT(fetches.size(), static_cast<std::size_t>(kFiles)) << "the set stopped early";
}

TEST_F(CloudConnectTest, AResumeAnsweredWithAnotherRangeStartsTheFileAfresh) {
    const std::uint64_t size = 1'500'000;
    const std::uint64_t partial = 600'000;
    const std::string content = test::generatedBytes(0, size);
    const std::string whole = "/f/file -";
    const std::string resumed = "/f/file bytes=" + std::to_string(partial) + "-";
    const std::string total = "/" + std::to_string(size);
    struct Case {
        const char* name;
        Route route;
        std::vector<std::string> fetches;
    };
    // Every answer other than a 206 starting at the asked byte makes the file start again with a
    // plain request; the header name is matched without regard to case.
    const Case cases[] = {
        // libcurl's "server doesn't seem to support byte ranges".
        {"whole file instead of the range",
         Route{.bodySize = size, .ranges = false},
         {resumed, whole}},
        {"206 from the first byte",
         Route{.status = 206,
               .headers = {{"Content-Range", "bytes 0-" + std::to_string(size - 1) + total}},
               .bodySize = size,
               .then = {Route{.bodySize = size}}},
         {resumed, whole}},
        {"206 from a later byte",
         Route{.status = 206,
               .headers = {{"Content-Range", "bytes " + std::to_string(partial + 10) + "-" +
                                                 std::to_string(size - 1) + total}},
               .body = content.substr(partial + 10),
               .then = {Route{.bodySize = size}}},
         {resumed, whole}},
        {"206 without Content-Range",
         Route{.status = 206, .body = content.substr(partial), .then = {Route{.bodySize = size}}},
         {resumed, whole}},
        {"206 at the asked byte, header name in lower case",
         Route{.status = 206,
               .headers = {{"content-range", "bytes " + std::to_string(partial) + "-" +
                                                 std::to_string(size - 1) + total}},
               .body = content.substr(partial)},
         {resumed}},
    };
    for (const auto& c : cases) {
        TestHttpsServer server(
            {{"/dl/files",
              jsonRoute(listing({entry("file.bin", "/f/file", size, md5Hex(content))}))},
             {"/f/file", c.route}});
        test::writeFile(folder_ / "file.bin", content.substr(0, partial));
        CapturedLog log(INFO);
        EXPECT_TRUE(download(server)) << c.name << "\n" << log.text();
        EXPECT_EQ(fileText("file.bin"), content) << c.name;
        EXPECT_EQ(fileRequests(server), c.fetches) << c.name;
        // Two fetches mean the resume was refused and the file was started again, which must be
        // logged with the offset asked for.
        const bool afresh = c.fetches.size() > 1;
        EXPECT_EQ(log.has("The server does not resume this file -- starting it afresh"), afresh)
            << c.name << "\n"
            << log.text();
        EXPECT_EQ(log.has("  Reason: Asked for the bytes from " + std::to_string(partial) + " on"),
                  afresh)
            << c.name;
    }
}

TEST_F(CloudConnectTest, OnlyAnHttpSchemeMakesAListedUrlAbsolute) {
    TestHttpsServer server({{"/files/httpd-guide.txt", Route{.body = "guide"}},
                            {"/dl/file/http/notes.txt", Route{.body = "notes"}}});
    TestHttpsServer other({{"/files/upper.txt", Route{.body = "upper"}}});
    test::SilentListener listener;
    const std::string otherPort = std::to_string(other.port());
    const std::string elsewhere = "127.0.0.1:" + std::to_string(listener.port());
    struct Case {
        std::string url;
        const char* content;  // null: the file is not fetched
        const TestHttpsServer* from;
        const char* target;  // what that server was asked for
    };
    // "http" inside a relative path keeps it relative; an https scheme in any case makes the URL
    // absolute; other schemes, even with "http" in a fragment or path, are not fetched at all.
    const Case cases[] = {
        {"/files/httpd-guide.txt", "guide", &server, "/files/httpd-guide.txt"},
        {"/dl/file/http/notes.txt", "notes", &server, "/dl/file/http/notes.txt"},
        {"HTTPS://127.0.0.1:" + otherPort + "/files/upper.txt", "upper", &other,
         "/files/upper.txt"},
        {"hTtPs://127.0.0.1:" + otherPort + "/files/upper.txt", "upper", &other,
         "/files/upper.txt"},
        {"gopher://" + elsewhere + "/1x#http", nullptr, nullptr, nullptr},
        {"file:///etc/hostname#http", nullptr, nullptr, nullptr},
        {"dict://" + elsewhere + "/d:http", nullptr, nullptr, nullptr},
    };
    CloudConnect cloud(server.baseUrl());
    for (const auto& c : cases) {
        const std::size_t before = server.requests().size() + other.requests().size();
        // Refused cases expect an empty file of length 0, and DownloadFile must return false
        // without any request.
        const std::string content = c.content ? c.content : "";
        const auto path = folder_ / "file.txt";
        EXPECT_EQ(
            cloud.DownloadFile(c.url, path.string(), static_cast<std::int64_t>(content.size()),
                               md5Hex(content), monitor_),
            c.content != nullptr)
            << c.url;
        const std::size_t after = server.requests().size() + other.requests().size();
        if (c.content) {
            EXPECT_EQ(fileText("file.txt"), content) << c.url;
            ASSERT_EQ(after, before + 1) << c.url;
            EXPECT_EQ(c.from->requests().back().target, c.target) << c.url;
        } else {
            EXPECT_EQ(after, before) << c.url;
        }
        std::filesystem::remove(path);
    }
    // SilentListener counts connections: the gopher and dict URLs must not even open one.
    EXPECT_EQ(listener.connections(), 0u);
}

TEST_F(CloudConnectTest, ListedDigestsAreComparedWithoutRegardToCase) {
    const std::string big = test::generatedBytes(0, 1'500'000);
    const std::string small = "small";
    const auto upper = [](std::string hex) {
        std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) {
            return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
        });
        return hex;
    };
    // The digest must hold a letter a–f, or upper casing would test nothing.
    ASSERT_NE(upper(md5Hex(small)), md5Hex(small));
    TestHttpsServer server({
        {"/dl/files",
         jsonRoute(listing({entry("big.bin", "/f/big", big.size(), upper(md5Hex(big))),
                            entry("small.txt", "/f/small", small.size(), upper(md5Hex(small)))}))},
        {"/f/big", Route{.bodySize = big.size()}},
        {"/f/small", Route{.body = small}},
    });
    // The big file is resumed: its digest is read back from disk rather than taken on the way.
    test::writeFile(folder_ / "big.bin", big.substr(0, 1'200'000));
    CapturedLog log(INFO);
    ASSERT_TRUE(download(server)) << log.text();
    EXPECT_EQ(log.count("Passed md5 check"), 2u);
    ASSERT_TRUE(download(server)) << log.text();
    EXPECT_EQ(log.count("File already exists -- Skipping"), 2u);
    // Over both runs only two file requests: the resume and the small file; the second run skips
    // both.
    EXPECT_EQ(sortedFileRequests(server),
              (std::vector<std::string>{"/f/big bytes=1200000-", "/f/small -"}));
}

TEST_F(CloudConnectTest, OnlyTheListedNameExemptsTheReferenceArchiveFromItsDigest) {
    TestHttpsServer server({
        {"/dl/files", jsonRoute(listing({entry("setup.zip", "/f/setup", 5, md5Hex("other"))}))},
        {"/f/setup", Route{.body = "wrong"}},
    });
    // A data folder (XDG_DATA_HOME) whose path happens to hold the archive's name.
    const auto folder = folder_ / "quorin-reference-home" / "Temp" / "quorin_dlREF123";
    std::filesystem::create_directories(folder);
    {
        CapturedLog log(INFO);
        EXPECT_FALSE(downloadInto(server, folder));
        EXPECT_EQ(log.count("Failed md5 check -- deleting: "), 4u) << log.text();
        EXPECT_FALSE(std::filesystem::exists(folder / "setup.zip"));
    }

    // The exempt name still keeps its length: the archive is 16 bytes, the server sends 9 more,
    // each of four attempts logs the overrun, and the first 16 bytes stay.
    const std::string archive = "PK archive bytes";
    TestHttpsServer longer({
        {"/dl/files", jsonRoute(listing({entry("quorin-referenceFile.zip", "/f/ref", archive.size(),
                                               "00000000000000000000000000000000")}))},
        {"/f/ref", Route{.body = archive + " and more"}},
    });
    CapturedLog log(INFO);
    EXPECT_FALSE(download(longer));
    EXPECT_EQ(log.count("  Reason: The server sent more than the 16 bytes expected"), 4u)
        << log.text();
    EXPECT_EQ(fileText("quorin-referenceFile.zip"), archive);
}

TEST_F(CloudConnectTest, NamesWithControlCharactersAreRefusedAndLoggedEscaped) {
    // The raw control bytes reach the listing unescaped; the "\\n" and "\\t" ones arrive as JSON
    // escapes that the parser turns into the same bytes.
    TestHttpsServer server({
        {"/dl/files",
         jsonRoute(listing({entry("evil\\nINFO: forged line.txt", "/f/evil", 2, md5Hex("ok")),
                            // The service's JSON carries other control characters raw.
                            entry("bell\x07.txt", "/f/evil", 2, md5Hex("ok")),
                            entry("delete\x7f.txt", "/f/evil", 2, md5Hex("ok")),
                            entry(std::string("nul\0.txt", 8), "/f/evil", 2, md5Hex("ok")),
                            entry("tab\\there.txt", "/f/evil", 2, md5Hex("ok")),
                            entry("return\\r.txt", "/f/evil", 2, md5Hex("ok")),
                            entry("../up.txt", "/f/evil", 2, md5Hex("ok")),
                            entry(".quorin-run.lock", "/f/evil", 2, md5Hex("ok")),
                            entry("ok.txt", "/f/ok", 2, md5Hex("ok"))}))},
        {"/f/evil", Route{.body = "ok"}},
        {"/f/ok", Route{.body = "ok"}},
    });
    CapturedLog log(INFO);
    ASSERT_TRUE(download(server)) << log.text();
    const std::string text = log.text();
    const std::string control = "\": the name holds a control character";
    // A refused name is logged with each control byte as \xNN, so a newline cannot start a forged
    // log line.
    for (const char* shown : {"evil\\x0aINFO: forged line.txt", "bell\\x07.txt", "delete\\x7f.txt",
                              "nul\\x00.txt", "tab\\x09here.txt", "return\\x0d.txt"}) {
        EXPECT_TRUE(log.has("WARNING:   Refusing listed file \"" + std::string(shown) + control))
            << shown << "\n"
            << text;
    }
    EXPECT_TRUE(
        log.has("WARNING:   Refusing listed file \"../up.txt\": the name holds a path separator"));
    EXPECT_TRUE(
        log.has("WARNING:   Refusing listed file \".quorin-run.lock\": the name is that of "
                "the download folder's run lock"));
    EXPECT_EQ(text.find("\nINFO: forged line"), std::string::npos) << "no forged line";
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\x07'), std::string::npos);
    // Only ok.txt is fetched and only it is in the folder; the refused names share /f/evil but
    // nothing asked for it.
    EXPECT_EQ(fileRequests(server), (std::vector<std::string>{"/f/ok -"}));
    std::vector<std::string> present;
    for (const auto& item : std::filesystem::directory_iterator(folder_.path())) {
        present.push_back(item.path().filename().string());
    }
    EXPECT_EQ(present, (std::vector<std::string>{"ok.txt"}));
}

TEST_F(CloudConnectTest, WhatTheListingDoesNotNameLeavesTheDownloadFolder) {
    const std::string big = test::generatedBytes(0, 2'000'000);
    const std::string done = "complete file";
    TestHttpsServer server({
        {"/dl/files",
         jsonRoute(listing({entry("complete.txt", "/f/complete", done.size(), md5Hex(done)),
                            entry("partial.bin", "/f/partial", big.size(), md5Hex(big)),
                            entry("missing.txt", "/f/missing", 4, md5Hex("miss")),
                            entry("linked.txt", "/f/linked", 4, md5Hex("link"))}))},
        {"/f/complete", Route{.body = done}},
        {"/f/partial", Route{.bodySize = big.size()}},
        {"/f/missing", Route{.body = "miss"}},
        {"/f/linked", Route{.body = "link"}},
    });
    // Files outside the download folder that its links point to; they must come through unchanged.
    test::TempDir outside;
    test::writeFile(outside / "keep.txt", "outside file");
    std::filesystem::create_directory(outside / "folder");
    test::writeFile(outside / "folder" / "inner.txt", "outside folder");
    test::writeFile(outside / "target.txt", "outside target");

    test::writeFile(folder_ / "complete.txt", done);
    test::writeFile(folder_ / "partial.bin", big.substr(0, 1'500'000));
    test::writeFile(folder_ / "old-set.zip", "an archive of an older set");
    std::filesystem::create_directories(folder_ / "old-folder" / "deeper");
    test::writeFile(folder_ / "old-folder" / "deeper" / "file.txt", "old");
    std::filesystem::create_symlink(outside / "keep.txt", folder_ / "file-link");
    std::filesystem::create_directory_symlink(outside / "folder", folder_ / "folder-link");
    std::filesystem::create_symlink(outside / "nowhere", folder_ / "dangling-link");
    // A listed name that is a link: writing through it would change a file outside.
    std::filesystem::create_symlink(outside / "target.txt", folder_ / "linked.txt");
    // The run that holds the folder has its lock there.
    test::writeFile(folder_ / ".quorin-run.lock", "");

    // Links are removed as links, never followed; the lock file stays; linked.txt is listed but is
    // a link, so it goes and is fetched anew.
    CapturedLog log(INFO);
    ASSERT_TRUE(download(server)) << log.text();
    for (const char* gone :
         {"old-set.zip", "old-folder", "file-link", "folder-link", "dangling-link", "linked.txt"}) {
        EXPECT_TRUE(
            log.has("INFO: Removing what the file set does not list: " + (folder_ / gone).string()))
            << gone << "\n"
            << log.text();
    }
    std::set<std::string> present;
    for (const auto& item : std::filesystem::directory_iterator(folder_.path())) {
        EXPECT_TRUE(item.is_regular_file() && !item.is_symlink()) << item.path();
        present.insert(item.path().filename().string());
    }
    EXPECT_EQ(present, (std::set<std::string>{"complete.txt", "partial.bin", "missing.txt",
                                              "linked.txt", ".quorin-run.lock"}));
    EXPECT_EQ(fileText("partial.bin"), big);
    EXPECT_EQ(fileText("linked.txt"), "link");
    EXPECT_EQ(test::readFile(outside / "keep.txt"), "outside file");
    EXPECT_EQ(test::readFile(outside / "folder" / "inner.txt"), "outside folder");
    EXPECT_EQ(test::readFile(outside / "target.txt"), "outside target");
    // complete.txt is not fetched, partial.bin resumes at 1,500,000, and missing and linked are
    // fetched whole.
    EXPECT_EQ(sortedFileRequests(server), (std::vector<std::string>{
                                              "/f/linked -", "/f/missing -",
                                              "/f/partial bytes=1500000-"}));
}

// An installer folder delivered before holds the verified files as second names of the same
// bytes. Whatever a later run with a changed listing fetches, those names keep theirs.
TEST_F(CloudConnectTest, FilesWithOtherNamesAreNeverWrittenThrough) {
    const std::string old = test::generatedBytes(0, 1'500'000);
    const std::string longer = test::generatedBytes(1, 2'500'000);
    struct Case {
        const char* name;
        std::string listed;  // the bytes the new listing describes
        std::string served;
        bool accepted;
        bool sharedPartial;  // the old file would be resumed, were it not shared
    };
    // A longer listing would make the old file look like a partial one; shorter or same-length
    // other bytes simply replace it.
    const Case cases[] = {
        {"longer", longer, longer, true, true},
        {"longer, the new bytes failing their digest", longer, test::generatedBytes(2, 2'500'000),
         false, true},
        {"shorter", "a short new file", "a short new file", true, false},
        {"as long, other bytes", std::string(old.size(), 'n'), std::string(old.size(), 'n'), true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir installer;
        test::writeFile(folder_ / "big.bin", old);
        // A hard link: the installer's name shares the bytes of the downloaded file.
        std::filesystem::create_hard_link(folder_ / "big.bin", installer / "big.bin");
        TestHttpsServer server({
            {"/dl/files",
             jsonRoute(listing({entry("big.bin", "/f/big", c.listed.size(), md5Hex(c.listed))}))},
            {"/f/big", Route{.body = c.served}},
        });
        CapturedLog log(INFO);

        EXPECT_EQ(download(server), c.accepted) << log.text();

        EXPECT_EQ(test::readFile(installer / "big.bin"), old);
        // One link left means the download folder's name now points at other bytes, whether the
        // new file was accepted or deleted.
        EXPECT_EQ(std::filesystem::hard_link_count(installer / "big.bin"), 1u);
        if (c.accepted) {
            EXPECT_EQ(fileText("big.bin"), c.listed);
        }
        EXPECT_EQ(log.has("Partial file has other names -- starting it afresh in a new file"),
                  c.sharedPartial)
            << log.text();
        const auto requests = fileRequests(server);
        ASSERT_FALSE(requests.empty());
        // The first request is never a Range request, even where the old bytes look like a
        // beginning.
        EXPECT_EQ(requests.front(), "/f/big -") << "never resumed";
        std::filesystem::remove(folder_ / "big.bin");
    }
}

// A link at a file's path is replaced by the file, never written through, whether it points to
// a file or to a name that does not exist yet.
TEST_F(CloudConnectTest, ALinkAtAFilesPathIsReplacedNotWrittenThrough) {
    test::TempDir outside;
    test::writeFile(outside / "theirs.txt", "their file");
    struct Case {
        const char* name;
        std::filesystem::path target;
    };
    // A link to an existing file and a link to a name not yet created; neither target may be
    // written.
    const Case cases[] = {{"to a file", outside / "theirs.txt"}, {"dangling", outside / "new.txt"}};
    TestHttpsServer server({{"/f/file", Route{.body = "fetched"}}});
    CloudConnect cloud(server.baseUrl());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder_ / "file.txt";
        std::filesystem::create_symlink(c.target, path);

        EXPECT_TRUE(cloud.DownloadFile("/f/file", path.string(), 7, md5Hex("fetched"), monitor_));

        EXPECT_FALSE(std::filesystem::is_symlink(path));
        EXPECT_EQ(fileText("file.txt"), "fetched");
        EXPECT_EQ(test::readFile(outside / "theirs.txt"), "their file");
        EXPECT_FALSE(std::filesystem::exists(outside / "new.txt"));
        std::filesystem::remove(path);
    }
}

// A download folder that is a link, another user's, or open to others' writes is refused before
// anything in it (or where it leads) is removed, and nothing is fetched.
TEST_F(CloudConnectTest, AnUnsafeDownloadFolderIsRefusedBeforeAnythingIsRemoved) {
    TestHttpsServer server({
        {"/dl/files", jsonRoute(listing({entry("new.txt", "/f/new", 3, md5Hex("new"))}))},
        {"/f/new", Route{.body = "new"}},
    });
    const std::filesystem::path documents = folder_ / "documents";
    const std::filesystem::path download = folder_ / "quorin_dlREF123";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string reason;
        bool needsRoot = false;
    };
    // Turns documents into the download folder with the given permission bits, so letter.txt is
    // inside it.
    const auto privateFolder = [&](std::filesystem::perms perms) {
        std::filesystem::rename(documents, download);
        std::filesystem::permissions(download, perms, std::filesystem::perm_options::replace);
    };
    const Case cases[] = {
        {"a link to the user's documents",
         [&] { std::filesystem::create_directory_symlink(documents, download); },
         "it is a symbolic link"},
        {"writable by everyone", [&] { privateFolder(std::filesystem::perms::all); },
         "other users can write in it (mode 0777)"},
        {"writable by a group of others",
         [&] {
             // The group gets write access and a group id other than the user's, through chown
             // with −1 to keep the owner.
             privateFolder(static_cast<std::filesystem::perms>(0770));
             ASSERT_EQ(::chown(download.c_str(), static_cast<uid_t>(-1), 12345), 0);
         },
         "other users can write in it (mode 0770)", true},
        {"another user's",
         [&] {
             privateFolder(std::filesystem::perms::owner_all);
             ASSERT_EQ(::chown(download.c_str(), 12345, 12345), 0);
         },
         "it belongs to another user (uid 12345)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a folder to another uid or group needs root; without it those cases are skipped.
        if (c.needsRoot && ::geteuid() != 0) {
            continue;  // only root can give a folder away
        }
        std::filesystem::create_directory(documents);
        test::writeFile(documents / "letter.txt", "a letter");
        c.make();
        // letter.txt lies in documents when download is a link, otherwise in download; that place
        // is checked and then cleared.
        const std::filesystem::path kept =
            std::filesystem::is_symlink(download) ? documents : download;
        CapturedLog log(INFO);

        std::string refusal;
        try {
            downloadInto(server, download);
        } catch (const platform::UnsafeFolder& error) {
            refusal = error.what();
        }

        const std::string expected = "Refusing the folder " + download.string() + ": " + c.reason;
        EXPECT_EQ(refusal, expected);
        EXPECT_TRUE(log.has("ERROR: " + expected)) << log.text();
        EXPECT_EQ(test::readFile(kept / "letter.txt"), "a letter");
        // Nothing is fetched: the refusal comes before the listing is used.
        EXPECT_EQ(fileRequests(server), std::vector<std::string>{});
        std::filesystem::remove_all(kept);
        // remove takes away the link, or nothing once remove_all cleared the folder itself.
        std::filesystem::remove(download);
    }
}

}  // namespace
}  // namespace quorin::common::cloud

namespace quorin::common::cloud {
namespace {

std::string upperHex(std::string hex) {
    // Only a–f change; digits and other characters pass as they are.
    std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) {
        return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return hex;
}

// A listed SHA-256 is checked beside the MD5, on a fresh download (digested as it arrives), on a
// resumed one (read back once for both) and on a file found whole on disk; a wrong one is an MD5
// mismatch in all but name.
TEST_F(CloudConnectTest, AListedSha256IsCheckedBesideTheMd5) {
    const std::string content = test::generatedBytes(3, 1'500'000);
    // A real SHA-256 text of other bytes: well-formed, just not this file's.
    const std::string wrong = test::sha256Hex(content + "x");
    struct Case {
        const char* name;
        std::string sha256;
        std::string onDisk;  // before the run
        bool accepted;
    };
    // The MD5 is right in every case, so a failure can only come from the SHA-256; "abc123" is not
    // even SHA-256 shaped.
    const Case cases[] = {
        {"fresh, right", test::sha256Hex(content), "", true},
        {"resumed, right in upper case", upperHex(test::sha256Hex(content)),
         content.substr(0, 1'200'000), true},
        {"whole on disk, right", test::sha256Hex(content), content, true},
        {"fresh, wrong", wrong, "", false},
        {"resumed, wrong", wrong, content.substr(0, 1'200'000), false},
        {"whole on disk, wrong", wrong, content, false},
        {"not a SHA-256", "abc123", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpsServer server({
            {"/dl/files", jsonRoute(listing({entryWithSha256("file.bin", "/f/file", content.size(),
                                                             md5Hex(content), c.sha256)}))},
            {"/f/file", Route{.body = content}},
        });
        std::filesystem::remove(folder_ / "file.bin");
        if (!c.onDisk.empty()) {
            test::writeFile(folder_ / "file.bin", c.onDisk);
        }
        CapturedLog log(INFO);
        EXPECT_EQ(download(server), c.accepted) << log.text();
        if (c.accepted) {
            EXPECT_EQ(fileText("file.bin"), content);
            // Exactly one of the two lines: a check that passed, or the whole file found on disk
            // and skipped.
            EXPECT_EQ(log.count("Passed sha256 check") + log.count("File already exists -- Skipping"),
                      1u);
        } else {
            // Four failed attempts, four requests, no MD5 failure and no file left.
            EXPECT_EQ(log.count("Failed sha256 check -- deleting: "), 4u) << log.text();
            EXPECT_EQ(log.count("Failed md5 check"), 0u);
            EXPECT_FALSE(std::filesystem::exists(folder_ / "file.bin"));
            EXPECT_EQ(fileRequests(server).size(), 4u);
        }
    }
}

}  // namespace
}  // namespace quorin::common::cloud

namespace quorin::common::cloud {
namespace {

// A deployment value as if stamped, for the test's length.
class Stamped {
public:
    // Overrides the field for the object's lifetime; copies are deleted so the override is cleared
    // once, by the destructor.
    Stamped(DeploymentField field, const std::string& value) : field_(field) {
        overrideDeploymentValue(field, value);
    }
    ~Stamped() { overrideDeploymentValue(field_, std::nullopt); }
    Stamped(const Stamped&) = delete;
    Stamped& operator=(const Stamped&) = delete;

private:
    DeploymentField field_;
};

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

constexpr std::int64_t kDay = 24 * 60 * 60;

// A signature document for the test's own set, made now and holding 30 days.
std::string signedNow(const SigningKeyPair& maker, const std::string& body,
                      const std::string& refid = "REF123", std::int64_t issued = nowSeconds()) {
    return signatureDocument(maker.privateKeyPem, body, {refid, issued, issued + 30 * kDay});
}

// With a stamped key the listing is used only when the document at "/dl/files.sig", asked for
// with the listing's own query, signs its exact bytes for this set and has not expired; a
// refused listing writes nothing and fetches no file.
TEST_F(CloudConnectTest, WithAStampedKeyOnlyASignedListingIsUsed) {
    const SigningKeyPair maker = generateSigningKey();
    const SigningKeyPair other = generateSigningKey();
    const std::string content = "installer bytes";
    const std::string body =
        listing({entry("setup.bin", "/f/setup", content.size(), md5Hex(content))});
    std::string changed = body;
    // "setup.bin" becomes "Setup.bin": one byte differs, so the signature no longer matches.
    changed[changed.find("setup.bin")] = 'S';
    const std::string signature = signedNow(maker, body);
    const Route sigRoute = jsonRoute(signature);
    // The older form holds a key id and a bare signature of the body, not the set, issue and
    // expiry times.
    const std::string firstForm =
        R"({"keyid":")" + keyIdOf(*parsePublicKeyText(maker.publicKeyText)) + R"(","signature":")" +
        base64Encode(signMessage(maker.privateKeyPem, body)) + "\"}";
    // A host the signature request is sent on to; it is given no password and refuses with a
    // body that names nothing.
    TestHttpsServer elsewhere({{"/dl/files.sig", jsonRoute(R"({"error":"denied"})", 403)}});
    const std::string elsewhereOrigin = "https://localhost:" + std::to_string(elsewhere.port());
    struct Case {
        const char* name;
        std::string listing;
        std::optional<Route> signatureRoute;  // none: the service has no such document
        bool accepted;
        std::string reasonPart;
    };
    // The expiry cases bracket the allowed clock skew: expired a day and a minute ago is refused,
    // a day less ten minutes ago is accepted.
    const Case cases[] = {
        {"signed", body, sigRoute, true, ""},
        {"one byte changed", changed, sigRoute, false, "does not match"},
        {"signed by another key", body, jsonRoute(signedNow(other, body)), false, "another key"},
        {"another set's genuine listing", body, jsonRoute(signedNow(maker, body, "T2")), false,
         "signed for another file set (T2, expected REF123)"},
        {"expired beyond the clock tolerance", body,
         jsonRoute(
             signatureDocument(maker.privateKeyPem, body,
                               {"REF123", nowSeconds() - 40 * kDay, nowSeconds() - kDay - 60})),
         false, "expired on"},
        {"expired within the clock tolerance", body,
         jsonRoute(
             signatureDocument(maker.privateKeyPem, body,
                               {"REF123", nowSeconds() - 40 * kDay, nowSeconds() - kDay + 600})),
         true, ""},
        {"signed in the first form", body, jsonRoute(firstForm), false,
         "signed in an older format"},
        {"no signature", body, std::nullopt, false, "missing"},
        {"truncated signature", body, jsonRoute(signature.substr(0, signature.size() / 2)), false,
         "unreadable"},
        {"signature in plain text", body,
         Route{.headers = {{"Content-Type", "text/plain"}}, .body = signature}, false, "malformed"},
        {"signature request sent to another host", body,
         Route{.redirect = elsewhereOrigin + "/dl/files.sig"}, false,
         "the signature request was redirected to " + elsewhereOrigin + " (status 403)"},
    };
    const Stamped key(DeploymentField::ListingKey, maker.publicKeyText);
    // The stamped password makes both requests carry an Authorization header, checked below to be
    // the same.
    const Stamped password(DeploymentField::Password, std::string(40, 'p'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a machine that accepted nothing before.
        std::filesystem::remove_all(store_ / "state");
        test::Routes routes{{"/dl/files", jsonRoute(c.listing)},
                            {"/f/setup", Route{.body = content}}};
        if (c.signatureRoute) {
            routes.emplace("/dl/files.sig", *c.signatureRoute);
        }
        TestHttpsServer server(routes);
        const auto folder = folder_ / c.name;
        std::filesystem::create_directories(folder);
        // older.bin is not in the listing; its surviving a refusal shows nothing in the folder is
        // removed before the signature is checked.
        test::writeFile(folder / "older.bin", "kept");
        CapturedLog log(INFO);
        if (c.accepted) {
            EXPECT_TRUE(downloadInto(server, folder)) << log.text();
            EXPECT_EQ(test::readFile(folder / "setup.bin"), content);
            EXPECT_TRUE(log.has("The listing's signature is valid"));
        } else {
            try {
                downloadInto(server, folder);
                ADD_FAILURE() << "the listing was used";
            } catch (const ListingSignatureError& error) {
                EXPECT_NE(std::string(error.what()).find(c.reasonPart), std::string::npos)
                    << error.what();
            }
            EXPECT_TRUE(log.has("Refusing the listing: ")) << log.text();
            EXPECT_TRUE(fileRequests(server).empty());
            EXPECT_FALSE(std::filesystem::exists(folder / "setup.bin"));
            EXPECT_EQ(test::readFile(folder / "older.bin"), "kept") << "nothing was changed";
            EXPECT_FALSE(
                std::filesystem::exists(store_ / "state" / "quorin" / "listings" / "REF123"))
                << "a refused listing is not remembered";
        }
        const auto requests = server.requests();
        ASSERT_GE(requests.size(), 2u);
        // "/dl/files.sig" has 13 characters and "/dl/files" 9, so both substrings start at "?" and
        // the queries must be equal.
        EXPECT_EQ(requests[1].target.substr(0, 14), "/dl/files.sig?");
        EXPECT_EQ(requests[1].target.substr(13), requests[0].target.substr(9))
            << "the same query";
        EXPECT_TRUE(requests[1].header("Authorization").has_value());
        EXPECT_EQ(requests[1].header("Authorization"), requests[0].header("Authorization"));
    }
}

// A host that answers an older genuine listing of the set than one this machine accepted
// before is refused; the same listing again, or a newer one, is fine. A damaged record forgets.
TEST_F(CloudConnectTest, ASignedListingOlderThanOneAcceptedBeforeIsRefused) {
    const SigningKeyPair maker = generateSigningKey();
    const std::string oldContent = "old installer";
    const std::string newContent = "new installer";
    const std::string oldBody =
        listing({entry("setup.bin", "/f/old", oldContent.size(), md5Hex(oldContent))});
    const std::string newBody =
        listing({entry("setup.bin", "/f/new", newContent.size(), md5Hex(newContent))});
    const std::int64_t now = nowSeconds();
    // The old listing was issued ten days ago and the new one a day ago, both still within their
    // 30 days.
    const std::string oldSignature = signedNow(maker, oldBody, "REF123", now - 10 * kDay);
    const std::string newSignature = signedNow(maker, newBody, "REF123", now - kDay);
    const Stamped key(DeploymentField::ListingKey, maker.publicKeyText);
    const Stamped password(DeploymentField::Password, std::string(40, 'p'));
    const auto record = store_ / "state" / "quorin" / "listings" / "REF123";
    const auto serve = [&](const std::string& body, const std::string& signature) {
        return std::make_unique<TestHttpsServer>(test::Routes{
            {"/dl/files", jsonRoute(body)},
            {"/dl/files.sig", jsonRoute(signature)},
            {"/f/old", Route{.body = oldContent}},
            {"/f/new", Route{.body = newContent}},
        });
    };

    // Accepting the new listing records its issue time, now − 86,400.
    ASSERT_TRUE(download(*serve(newBody, newSignature)));
    EXPECT_EQ(test::readFile(record), std::to_string(now - kDay) + "\n");
    try {
        download(*serve(oldBody, oldSignature));
        ADD_FAILURE() << "the older listing was used";
    } catch (const ListingSignatureError& error) {
        EXPECT_NE(std::string(error.what()).find("older than one this program accepted before"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(fileText("setup.bin"), newContent) << "the accepted set stays as it was";
    EXPECT_TRUE(download(*serve(newBody, newSignature))) << "the same listing again";

    // A record that cannot be read counts as none: the older listing is then accepted and its
    // older time replaces the record.
    test::writeFile(record, "garbage");
    EXPECT_TRUE(download(*serve(oldBody, oldSignature))) << "a damaged record counts as none";
    EXPECT_EQ(fileText("setup.bin"), oldContent);
    EXPECT_EQ(test::readFile(record), std::to_string(now - 10 * kDay) + "\n");

    // Where nothing can be kept, the check only weakens: the listing is still used.
    test::writeFile(store_ / "not-a-folder", "");
    env_.set("XDG_STATE_HOME", (store_ / "not-a-folder").string());
    CapturedLog log(INFO);
    EXPECT_TRUE(download(*serve(newBody, newSignature))) << log.text();
    EXPECT_TRUE(log.has("Cannot keep the accepted listing's time: cannot create ")) << log.text();
}

// A file named like the reference archive must not slip past its digests where a signed
// listing or a listed SHA-256 vouches for it: a CDN that swaps it gets it refused.
TEST_F(CloudConnectTest, TheReferenceArchiveIsExemptOnlyInAnUnsignedListingWithoutSha256) {
    const SigningKeyPair maker = generateSigningKey();
    const std::string genuine = "PK genuine reference";
    const std::string swapped = "PK swapped reference";
    TestHttpsServer cdn({{"/ref.zip", Route{.body = swapped}}});
    const std::string url = cdn.url("/ref.zip");
    // The MD5 is the genuine file's but the server sends the swapped bytes; in the SHA-256 listing
    // the MD5 matches what is sent and only the SHA-256 is the genuine one.
    const std::string withMd5 =
        listing({entry("quorin-referenceFile.zip", url, swapped.size(), md5Hex(genuine))});
    const std::string withSha256 =
        listing({entryWithSha256("quorin-referenceFile.zip", url, swapped.size(), md5Hex(swapped),
                                 test::sha256Hex(genuine))});
    struct Case {
        const char* name;
        std::string body;
        bool stampedKey;
        bool delivered;
    };
    // The archive escapes its digest only without a stamped key and without a SHA-256.
    const Case cases[] = {
        {"unsigned, MD5 only", withMd5, false, true},
        {"unsigned, with a SHA-256", withSha256, false, false},
        {"signed, MD5 only", withMd5, true, false},
    };
    const Stamped password(DeploymentField::Password, std::string(40, 'p'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(store_ / "state");
        std::optional<Stamped> key;
        if (c.stampedKey) {
            key.emplace(DeploymentField::ListingKey, maker.publicKeyText);
        }
        // Every server offers a valid signature, yet it is only asked for when a key is stamped.
        TestHttpsServer server({{"/dl/files", jsonRoute(c.body)},
                                {"/dl/files.sig", jsonRoute(signedNow(maker, c.body))}});
        const auto folder = folder_ / c.name;
        std::filesystem::create_directories(folder);
        CapturedLog log(INFO);
        EXPECT_EQ(downloadInto(server, folder), c.delivered) << log.text();
        EXPECT_EQ(std::filesystem::exists(folder / "quorin-referenceFile.zip"), c.delivered);
        if (!c.delivered) {
            // Four attempts fail their check, MD5 or SHA-256, before the set gives up.
            EXPECT_EQ(log.count("check -- deleting: "), 4u) << log.text();
        }
    }
}

TEST_F(CloudConnectTest, WithoutAStampedKeyNoSignatureIsAskedFor) {
    TestHttpsServer server({
        {"/dl/files", jsonRoute(listing({entry("a.txt", "/f/a", 1, md5Hex("a"))}))},
        {"/f/a", Route{.body = "a"}},
    });
    ASSERT_TRUE(download(server));
    // Without a key no request for a signature is made.
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.target.find(".sig"), std::string::npos) << request.target;
    }
}

}  // namespace
}  // namespace quorin::common::cloud
