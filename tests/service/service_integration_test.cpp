// The built service, started on a free port with a data folder of its own and spoken to over
// HTTPS the way the downloader speaks to it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/tls_identity.h"
#include "service/unique_fd.h"
#include "tests/service/https_client.h"
#include "tests/service/idle_connections.h"
#include "tests/service/service_process.h"
#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests the built service from outside, as a separate process spoken to over HTTPS. The fixture
// writes a data folder with a "demo" set of three pattern files, a password file and copies of a
// secret placed outside the set. start() then launches the service and an HTTPS client that trusts
// the CA certificate file named by --ca-out. Each test sends requests through get(), which
// prefixes the service's base URL. It compares status, headers, JSON error tokens and bodies with
// the in-memory copies, and reads the service's log and /metrics, polling with eventually() where
// an update may land after the reply.
const std::string kUser = "admin";
// The password file is the service's only source for this value; several tests search the log and
// standard error for it, or a slice of it, to show it is never written out.
const std::string kPassword = "Q7pN2xVb9kLm4RtY8wZc3HsJ6dFg1AeU5oIy0TqW";
// Written outside the demo set so that every traversal case can check that no reply body contains
// these bytes.
const std::string kSecret = "TOP SECRET";

// Deterministic bytes that do not repeat in any short period.
std::string patternBytes(std::size_t size, unsigned seed) {
    // Zero-filled first; each byte is then overwritten in order from one running state, so the
    // same size and seed always give the same bytes.
    std::string bytes(size, '\0');
    // Different seeds start the sequence at different states, so the fixture's three files (seeds
    // 1 to 3) and the later rewrites (seeds 9 to 11) differ in content.
    std::uint32_t state = seed * 2654435761U + 1;
    for (char& byte : bytes) {
        // A linear congruential step; unsigned 32-bit arithmetic wraps, so the modulus of 2^32
        // comes free.
        state = state * 1664525U + 1013904223U;
        // Only the top eight bits are kept, since the low bits of a power-of-two-modulus generator
        // repeat with short periods.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Gives the token of a JSON error body, or "<no JSON error>" when the body is anything else, which
// no expectation equals.
std::string tokenOf(const HttpReply& reply) {
    // The whole body must be exactly {"token":…,"message":…} in that order, with the token made of
    // capitals and underscores. Extra fields, another field order or a non-JSON page all fail the
    // match. The regex is static, so it is compiled once per process.
    static const std::regex token(R"re(^\{"token":"([A-Z_]*)","message":"[^"]*"\}$)re");
    std::smatch match;
    return std::regex_match(reply.body, match, token) ? match[1].str() : "<no JSON error>";
}

// Builds one listing entry with fields in the order name, url, length, md5, then sha256 only when
// given. Tests compare whole listings as strings, so this order is part of what they check.
// Example: entryJson("a", "/u", 3, "m") gives {"name":"a","url":"/u","length":3,"md5":"m"}.
std::string entryJson(const std::string& name, const std::string& url, std::size_t length,
                      const std::string& md5, const std::string& sha256 = "") {
    return R"({"name":")" + name + R"(","url":")" + url + R"(","length":)" +
           std::to_string(length) + R"(,"md5":")" + md5 + "\"" +
           (sha256.empty() ? "" : R"(,"sha256":")" + sha256 + "\"") + "}";
}

// Each test gets a fresh fixture, so each has its own temporary folder, its own data files and,
// once start() runs, its own service process.
class ServiceTest : public testing::Test {
  protected:
    // Sizes are 1,000,000, 70,000 and 3,000 bytes. The big file is large enough for range and
    // resume tests to pick offsets well inside it.
    ServiceTest()
        : big_(patternBytes(1000000, 1)),
          archive_(patternBytes(70000, 2)),
          reference_(patternBytes(3000, 3)) {
        // The files are written before any test body runs, so a service started by the test sees
        // them from its first scan.
        fs::create_directories(demo());
        writeFile(demo() / "big.bin", big_);
        // The space, the '#' and the non-ASCII letters make the listed URL depend on
        // percent-encoding, as demoListingJson spells out.
        writeFile(demo() / "Setup #1 Grüße.zip", archive_);
        writeFile(demo() / "quorin-referenceFile.zip", reference_);
        // One copy lies outside the data folder and one at the data folder's root beside the set
        // folders. A plain file at the root is not a set, which ListingErrorsAreJson checks
        // through refid=secret.txt.
        writeFile(folder_ / "secret.txt", kSecret);
        writeFile(data() / "secret.txt", kSecret);
        // The password with a trailing newline; tests that start the service depend on this form
        // being accepted, while RefusesToStartWithABadPasswordFile lists forms that are not.
        writeFile(passwordFile(), kPassword + "\n");
    }

    fs::path data() const { return folder_ / "data"; }
    fs::path demo() const { return data() / "demo"; }
    fs::path passwordFile() const { return folder_ / "password"; }
    fs::path caFile() const { return folder_ / "ca.pem"; }
    fs::path logFile() const { return folder_ / "service.log"; }

    // Arguments every started service shares; tests add theirs through start(), and some tests
    // build their own list to leave the password file or --ca-out out.
    std::vector<std::string> standardArguments() const {
        return {"--data",   data().string(),   "--password-file", passwordFile().string(),
                "--ca-out", caFile().string(), "--threads",       "4"};
    }

    // emplace destroys any service already held before starting the new one. The client is built
    // only after the service exists, and it trusts the file that --ca-out names.
    void start(std::vector<std::string> extra = {},
               std::optional<OpenFilesLimit> openFiles = std::nullopt) {
        std::vector<std::string> arguments = standardArguments();
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        service_.emplace(arguments, logFile(), openFiles);
        client_.emplace(caFile().string());
    }

    // Dereferences service_, so url(), get() and metric() may only run after start() or an
    // explicit service_.emplace.
    std::string url(const std::string& target) const { return service_->baseUrl() + target; }

    // Goes through the fixture's one client, so consecutive calls in a test may reuse a kept-alive
    // connection; HeadAnswersHeadersWithoutBody relies on that.
    HttpReply get(const std::string& target, const RequestOptions& options = {}) {
        return client_->get(url(target), options);
    }

    // Defaults to the right user and password; tests pass other values to check that each part of
    // the credential must match.
    static RequestOptions withCredential(std::string user = kUser,
                                         std::string password = kPassword) {
        RequestOptions options;
        options.authenticate = true;
        options.user = std::move(user);
        options.password = std::move(password);
        return options;
    }

    // Sends raw header lines and no client-side authentication. This lets tests send Authorization
    // headers the client would never build itself.
    static RequestOptions withHeaders(std::vector<std::string> headers) {
        RequestOptions options;
        options.headers = std::move(headers);
        return options;
    }

    // The value of `series` in the service's /metrics, or -1 when it is not there.
    long long metric(const std::string& series) {
        const HttpReply reply = get("/metrics");
        std::istringstream lines(reply.body);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.starts_with(series + " ")) {
                return std::stoll(line.substr(series.size() + 1));
            }
        }
        // -1 lets "at least" and "equal to zero" expectations fail when the series is absent,
        // instead of passing on a missing value.
        return -1;
    }

    HttpReply listing(const std::string& refid = "demo") {
        // An authenticated listing request with a fixed machine identifier, "m-1", whose absence
        // from the log LogHasALinePerRequestAndNoCredentials checks.
        return get("/dl/files?machineid=m-1&refid=" + refid, withCredential());
    }

    // The expected entries run in the byte order of their names: 'S' before 'b' before 'q'. The
    // first URL is the name encoded as UTF-8 and percent-encoded, with the space as %20, '#' as
    // %23, ü as %C3%BC and ß as %C3%9F.
    std::string demoListingJson() const {
        return R"({"fileset":[)" +
               entryJson("Setup #1 Grüße.zip", "/dl/file/demo/Setup%20%231%20Gr%C3%BC%C3%9Fe.zip",
                         archive_.size(), md5Hex(archive_), sha256Hex(archive_)) +
               "," +
               entryJson("big.bin", "/dl/file/demo/big.bin", big_.size(), md5Hex(big_),
                         sha256Hex(big_)) +
               "," +
               entryJson("quorin-referenceFile.zip", "/dl/file/demo/quorin-referenceFile.zip",
                         reference_.size(), md5Hex(reference_), sha256Hex(reference_)) +
               "]}";
    }

    // Declared first, so it is constructed before everything else and destroyed last. The service
    // and the client go away while their folder still exists.
    TempDir folder_;
    const std::string big_;
    const std::string archive_;
    const std::string reference_;
    // Optional, so each test chooses when and with which arguments the service starts.
    std::optional<ServiceProcess> service_;
    std::optional<HttpsClient> client_;
};

TEST_F(ServiceTest, RootAnswersWithoutCredentialOverVerifiedTls) {
    // The port file lets the test compare the port the service wrote with the one the process
    // reports.
    start({"--port-file", (folder_ / "port").string()});
    // Both host names must verify, so the service's certificate has to cover the address literal
    // and the name.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        const HttpReply reply =
            client_->get("https://" + host + ":" + std::to_string(service_->port()) + "/");
        ASSERT_EQ(reply.result, CURLE_OK) << host << ": " << reply.error;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(reply.body.empty());
    }
    // The file holds the decimal port followed by one newline and nothing else.
    EXPECT_EQ(readFile(folder_ / "port"), std::to_string(service_->port()) + "\n");
}

TEST_F(ServiceTest, ClientTrustingAnotherAuthorityIsRefused) {
    start();
    // A freshly made identity has its own CA, which did not sign the running service's
    // certificate, so verification must fail in the TLS layer before any HTTP status exists.
    writeFile(folder_ / "other-ca.pem", service::makeLocalIdentity().caCertificatePem);
    HttpsClient stranger((folder_ / "other-ca.pem").string());
    EXPECT_EQ(stranger.get(url("/")).result, CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(ServiceTest, ListingNamesEveryFileByNameWithUrlLengthAndMd5) {
    start();
    const HttpReply reply = listing();
    ASSERT_EQ(reply.result, CURLE_OK) << reply.error;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, demoListingJson());

    // A downloader that could not keep a machine identifier sends an empty one.
    const HttpReply anonymous = get("/dl/files?machineid=&refid=demo", withCredential());
    EXPECT_EQ(anonymous.status, 200);
    EXPECT_EQ(anonymous.body, demoListingJson());
}

TEST_F(ServiceTest, ListedUrlsServeTheListedBytes) {
    start();
    // Pointers to the fixture's strings avoid copying the megabyte file into the table; each
    // target is the URL the listing gives for that file.
    const std::pair<std::string, const std::string*> files[] = {
        {"/dl/file/demo/Setup%20%231%20Gr%C3%BC%C3%9Fe.zip", &archive_},
        {"/dl/file/demo/big.bin", &big_},
        {"/dl/file/demo/quorin-referenceFile.zip", &reference_},
    };
    for (const auto& [target, content] : files) {
        const HttpReply reply = get(target);
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_EQ(reply.header("content-type"), "application/octet-stream") << target;
        EXPECT_EQ(reply.header("content-length"), std::to_string(content->size())) << target;
        // Digests are compared instead of whole bodies, so a failure prints two short strings
        // rather than a megabyte.
        EXPECT_EQ(md5Hex(reply.body), md5Hex(*content)) << target;
    }
}

TEST_F(ServiceTest, ListingRefusesMissingOrWrongCredentials) {
    start();
    // A nullopt row sends no credential at all. The others send a wrong password, the password
    // missing its first character, a user differing only in case, an empty user, another scheme
    // and Basic with malformed content. Each must get the same 401 with a Basic challenge.
    const std::optional<RequestOptions> credentials[] = {
        std::nullopt,
        withCredential(kUser, "wrong"),
        withCredential(kUser, kPassword.substr(1)),
        withCredential("Admin", kPassword),
        withCredential("", kPassword),
        withHeaders({"Authorization: Bearer " + kPassword}),
        withHeaders({"Authorization: Basic %%%%"}),
    };
    for (const auto& credential : credentials) {
        const HttpReply reply =
            get("/dl/files?machineid=m-1&refid=demo", credential.value_or(RequestOptions{}));
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.header("content-type"), "application/json");
        EXPECT_TRUE(reply.header("www-authenticate").starts_with("Basic realm="));
        EXPECT_EQ(tokenOf(reply), "UNAUTHORIZED");
    }
}

TEST_F(ServiceTest, ListingErrorsAreJson) {
    start();
    // An unknown set answers 404; refids that could name something outside a set, such as an
    // encoded slash, a NUL or a plain file at the data root, answer 400. Missing parameters and an
    // undecodable escape like %zz have tokens of their own.
    const struct {
        std::string query;
        long status;
        std::string token;
    } cases[] = {
        {"machineid=m-1&refid=unknown", 404, "UNKNOWN_REFID"},
        {"machineid=m-1&refid=..%2Fdemo", 400, "INVALID_REFID"},
        {"machineid=m-1&refid=demo%00", 400, "INVALID_REFID"},
        {"machineid=m-1&refid=secret.txt", 400, "INVALID_REFID"},
        {"machineid=m-1", 400, "MISSING_PARAMETER"},
        {"refid=demo", 400, "MISSING_PARAMETER"},
        {"machineid=m-1&refid=%zz", 400, "BAD_REQUEST"},
    };
    for (const auto& row : cases) {
        const HttpReply reply = get("/dl/files?" + row.query, withCredential());
        EXPECT_EQ(reply.status, row.status) << row.query;
        EXPECT_EQ(reply.header("content-type"), "application/json") << row.query;
        EXPECT_EQ(tokenOf(reply), row.token) << row.query;
    }
}

TEST_F(ServiceTest, TraversalAttemptsAreRefused) {
    // Two symlinks, one file and one directory, each pointing out of the data folder. The expected
    // 404s treat them like absent names, so a link is never followed to the secret.
    fs::create_symlink(folder_ / "secret.txt", demo() / "leak.txt");
    fs::create_directory_symlink(folder_.path(), data() / "escape");
    start();
    // Names with dot segments, encoded slashes, a leading slash, a NUL or a bad escape are refused
    // as invalid, whether in the file or the set part. Names that are merely absent answer 404
    // with UNKNOWN_FILE, UNKNOWN_REFID or NOT_FOUND.
    const struct {
        std::string target;
        long status;
        std::string token;
    } cases[] = {
        {"/dl/file/demo/../secret.txt", 400, "INVALID_NAME"},
        {"/dl/file/demo/..%2Fsecret.txt", 400, "INVALID_NAME"},
        {"/dl/file/demo/%2e%2e%2fsecret.txt", 400, "INVALID_NAME"},
        {"/dl/file/demo/%2e%2e", 400, "INVALID_NAME"},
        {"/dl/file/demo//etc/passwd", 400, "INVALID_NAME"},
        {"/dl/file/demo/%2Fetc%2Fpasswd", 400, "INVALID_NAME"},
        {"/dl/file/demo/%00secret.txt", 400, "INVALID_NAME"},
        {"/dl/file/demo/secret.txt%zz", 400, "INVALID_NAME"},
        {"/dl/file/demo%2F..%2Fsecret.txt", 400, "INVALID_NAME"},
        {"/dl/file/../secret.txt", 400, "INVALID_REFID"},
        {"/dl/file/%2e%2e/secret.txt", 400, "INVALID_REFID"},
        {"/dl/file//secret.txt", 400, "INVALID_REFID"},
        {"/dl/file/demo/leak.txt", 404, "UNKNOWN_FILE"},
        {"/dl/file/escape/secret.txt", 404, "UNKNOWN_REFID"},
        {"/dl/file/demo/secret.txt", 404, "UNKNOWN_FILE"},
        {"/dl/../secret.txt", 404, "NOT_FOUND"},
    };
    for (const auto& row : cases) {
        const HttpReply reply = get(row.target);
        EXPECT_EQ(reply.status, row.status) << row.target;
        EXPECT_EQ(tokenOf(reply), row.token) << row.target;
        // Whatever the status, the secret's text must not appear in the body; a refusal that
        // echoed the file would still fail here.
        EXPECT_EQ(reply.body.find(kSecret), std::string::npos) << row.target;
    }
    // The listing is unchanged after the links were added, so neither link shows up as a file or a
    // set.
    EXPECT_EQ(listing().body, demoListingJson());
}

TEST_F(ServiceTest, RangesAreServedAsPartialContent) {
    start();
    const std::string size = std::to_string(big_.size());
    // With 1,000,000 bytes the last index is 999,999. An open end runs to it, an end past it is
    // cut to it, and the suffix -16 gives 1,000,000 - 16 = 999,984 through 999,999.
    const struct {
        std::string range;
        std::size_t first;
        std::size_t last;
    } cases[] = {
        {"bytes=0-9", 0, 9},
        {"bytes=500000-", 500000, 999999},
        {"bytes=999990-2000000", 999990, 999999},
        {"bytes=-16", 999984, 999999},
    };
    for (const auto& row : cases) {
        const HttpReply reply = get("/dl/file/demo/big.bin", withHeaders({"Range: " + row.range}));
        EXPECT_EQ(reply.status, 206) << row.range;
        EXPECT_EQ(reply.header("content-range"), "bytes " + std::to_string(row.first) + "-" +
                                                     std::to_string(row.last) + "/" + size)
            << row.range;
        // The body holds last - first + 1 bytes; for bytes=0-9 that is 10.
        EXPECT_EQ(reply.body, big_.substr(row.first, row.last - row.first + 1)) << row.range;
    }
}

TEST_F(ServiceTest, RangeHeadersNotUnderstoodGetTheWholeFile) {
    start();
    // A reversed range, several ranges, another unit and a non-number are each ignored rather than
    // refused, so the whole file comes back with 200.
    for (const std::string range : {"bytes=10-5", "bytes=0-1,5-6", "items=0-9", "bytes=x-"}) {
        const HttpReply reply = get("/dl/file/demo/big.bin", withHeaders({"Range: " + range}));
        EXPECT_EQ(reply.status, 200) << range;
        EXPECT_EQ(reply.body.size(), big_.size()) << range;
    }
}

TEST_F(ServiceTest, RangesBeyondTheEndAreUnsatisfiable) {
    start();
    // A start of 1,000,000 is one past the last index, and the suffix -0 asks for no bytes. Each
    // answers 416 with the total size in Content-Range.
    for (const std::string range : {"bytes=1000000-", "bytes=2000000-3000000", "bytes=-0"}) {
        const HttpReply reply = get("/dl/file/demo/big.bin", withHeaders({"Range: " + range}));
        EXPECT_EQ(reply.status, 416) << range;
        EXPECT_EQ(reply.header("content-range"), "bytes */1000000") << range;
        EXPECT_EQ(tokenOf(reply), "RANGE_NOT_SATISFIABLE") << range;
    }
}

TEST_F(ServiceTest, ResumeAsTheDownloaderDoesCompletesTheFile) {
    start();
    RequestOptions resume;
    // The client's resume option, set to the half already held, as the downloader does. Gluing the
    // first half kept in memory to the reply must give the file's digest.
    resume.resumeFrom = 500000;
    const HttpReply reply = get("/dl/file/demo/big.bin", resume);
    ASSERT_EQ(reply.result, CURLE_OK) << reply.error;
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(md5Hex(big_.substr(0, 500000) + reply.body), md5Hex(big_));
}

TEST_F(ServiceTest, IfRangeSendsTheRangeOnlyForTheCurrentFile) {
    start();
    RequestOptions head;
    head.head = true;
    // A HEAD request gives the validators of the current file, which the If-Range cases reuse or
    // alter.
    const HttpReply headers = get("/dl/file/demo/big.bin", head);
    const std::string etag = headers.header("etag");
    const std::string lastModified = headers.header("last-modified");
    ASSERT_FALSE(etag.empty());
    ASSERT_FALSE(lastModified.empty());
    // The exact entity tag and the exact Last-Modified date both match and keep the range. Another
    // tag, the weak form of the same tag and an older date all fall back to the whole file, as
    // HTTP's strong comparison for If-Range requires.
    const struct {
        std::string ifRange;
        long status;
    } cases[] = {
        {etag, 206},
        {lastModified, 206},
        {"\"other\"", 200},
        {"W/" + etag, 200},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 200},
    };
    for (const auto& row : cases) {
        const HttpReply reply =
            get("/dl/file/demo/big.bin",
                withHeaders({"Range: bytes=100-199", "If-Range: " + row.ifRange}));
        EXPECT_EQ(reply.status, row.status) << row.ifRange;
        // A kept range gives bytes 100 to 199, which is 100 bytes; otherwise the body is the
        // entire file.
        EXPECT_EQ(reply.body, row.status == 206 ? big_.substr(100, 100) : big_) << row.ifRange;
    }
}

TEST_F(ServiceTest, HeadAnswersHeadersWithoutBody) {
    start();
    RequestOptions head;
    head.head = true;
    // A HEAD reply carries the headers a GET would have, including the full Content-Length, but no
    // body.
    const HttpReply file = get("/dl/file/demo/big.bin", head);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.header("content-length"), "1000000");
    EXPECT_EQ(file.header("accept-ranges"), "bytes");
    EXPECT_TRUE(file.header("etag").starts_with("\""));
    EXPECT_TRUE(file.header("last-modified").ends_with(" GMT"));
    EXPECT_TRUE(file.body.empty());

    // Combines a range header with HEAD; the 206 reply reports the ten bytes 10 through 19 in
    // Content-Length while sending none.
    const HttpReply partial = get("/dl/file/demo/big.bin", [&] {
        RequestOptions options = withHeaders({"Range: bytes=10-19"});
        options.head = true;
        return options;
    }());
    EXPECT_EQ(partial.status, 206);
    EXPECT_EQ(partial.header("content-length"), "10");

    // The connection is still usable afterwards: no stray body bytes were sent.
    const HttpReply next = get("/dl/file/demo/quorin-referenceFile.zip");
    EXPECT_EQ(next.body, reference_);
}

TEST_F(ServiceTest, OtherMethodsAndPathsAreRefused) {
    start();
    // Each refused method is checked on the listing route with valid credentials, so the 405 does
    // not come from a missing credential.
    for (const std::string method : {"POST", "PUT", "DELETE"}) {
        RequestOptions options = withCredential();
        options.method = method;
        const HttpReply reply = get("/dl/files?machineid=m-1&refid=demo", options);
        EXPECT_EQ(reply.status, 405) << method;
        EXPECT_EQ(reply.header("allow"), "GET, HEAD") << method;
        EXPECT_EQ(tokenOf(reply), "METHOD_NOT_ALLOWED") << method;
    }
    // A path under /dl that names no route answers 404 with the NOT_FOUND token, without asking
    // for credentials.
    const HttpReply unknown = get("/dl/other");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(tokenOf(unknown), "NOT_FOUND");
}

TEST_F(ServiceTest, OversizedHeadersAreRefused) {
    start();
    // One header line of about 10,000 bytes is refused as a whole request with 431 and a JSON
    // token.
    const HttpReply reply = get("/", withHeaders({"X-Filler: " + std::string(10000, 'f')}));
    EXPECT_EQ(reply.status, 431);
    EXPECT_EQ(tokenOf(reply), "HEADER_TOO_LARGE");
}

TEST_F(ServiceTest, ListedMd5OfAMillionByteFileIsTheFilesMd5) {
    start();
    // Reads the file back from disk instead of using big_, so the listed digest is compared with
    // the bytes as stored.
    const std::string expected = md5Hex(readFile(demo() / "big.bin"));
    EXPECT_NE(listing().body.find(R"("name":"big.bin","url":"/dl/file/demo/big.bin",)"
                                  R"("length":1000000,"md5":")" +
                                  expected + "\""),
              std::string::npos);
}

TEST_F(ServiceTest, ChangedFilesGetANewMd5) {
    start();
    // Makes sure the first listing was built before anything changes, so the change below must
    // replace a listing already made.
    ASSERT_EQ(listing().body, demoListingJson());

    // The archive keeps its size but gets new bytes. Its modification time moves ten seconds
    // ahead, so the rewrite shows in the timestamp even when it lands within the same second as
    // the first write.
    const std::string sameSize = patternBytes(archive_.size(), 9);
    writeFile(demo() / "Setup #1 Grüße.zip", sameSize);
    fs::last_write_time(
        demo() / "Setup #1 Grüße.zip",
        fs::last_write_time(demo() / "Setup #1 Grüße.zip") + std::chrono::seconds(10));
    // The reference file grows from 3,000 to 4,000 bytes, so its change shows in the length as
    // well.
    const std::string longer = patternBytes(4000, 10);
    writeFile(demo() / "quorin-referenceFile.zip", longer);

    // The listing before is answered until the new one is made.
    std::string body;
    // Polls until both new digests appear; the old archive digest must then be gone, not listed
    // beside the new one.
    EXPECT_TRUE(eventually([&] {
        body = listing().body;
        return body.find(md5Hex(sameSize)) != std::string::npos &&
               body.find(R"("length":4000,"md5":")" + md5Hex(longer)) != std::string::npos;
    })) << body;
    EXPECT_EQ(body.find(md5Hex(archive_)), std::string::npos) << body;
}

TEST_F(ServiceTest, OverridesChangeTheListing) {
    // Four overrides on one set: an md5 alone, a url alone, a length with a url, and an entry for
    // a name that has no file.
    writeFile(data() / "demo.overrides.json", R"({
        "big.bin": {"md5": "00000000000000000000000000000000"},
        "Setup #1 Grüße.zip": {"url": "https://127.0.0.1:1/elsewhere/setup.zip"},
        "quorin-referenceFile.zip": {"length": 5,
            "url": "/dl/file/demo/quorin-referenceFile.zip?.own-host.example"},
        "mirror.bin": {"url": "https://mirror.example.com/m.bin", "length": 3, "md5": "abc"}
    })");
    start();
    // An entry whose md5 or length was overridden is listed without sha256, while a url-only
    // override keeps it. The file-less name is listed purely from its override, and the real md5
    // stays where only length and url changed.
    EXPECT_EQ(listing().body,
              R"({"fileset":[)" +
                  entryJson("Setup #1 Grüße.zip", "https://127.0.0.1:1/elsewhere/setup.zip",
                            archive_.size(), md5Hex(archive_), sha256Hex(archive_)) +
                  "," +
                  entryJson("big.bin", "/dl/file/demo/big.bin", big_.size(),
                            "00000000000000000000000000000000") +
                  "," + entryJson("mirror.bin", "https://mirror.example.com/m.bin", 3, "abc") +
                  "," +
                  entryJson("quorin-referenceFile.zip",
                            "/dl/file/demo/quorin-referenceFile.zip?.own-host.example", 5,
                            md5Hex(reference_)) +
                  "]}");
}

TEST_F(ServiceTest, BadOverridesFailTheListingAndAreLogged) {
    // "sizes" is not a field the overrides accept, so the demo set's listing cannot be built.
    writeFile(data() / "demo.overrides.json", R"({"big.bin": {"sizes": 1}})");
    start();
    const HttpReply reply = listing();
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(tokenOf(reply), "INTERNAL_ERROR");
    // A 500 is the maker's to mend: the line is an error, not one more request's info.
    EXPECT_TRUE(eventually([&] {
        const std::string log = service_->log();
        return log.find(R"("level":"error","message":"bad overrides: )") != std::string::npos &&
               log.find("sizes") != std::string::npos;
    }));
}

// A writer puts a file in place under a name beginning with '.' and renames it: until then the
// file is neither listed, nor served, nor published, nor even read for its digests.
TEST_F(ServiceTest, NamesBeginningWithADotAreNeitherListedNorServed) {
    // Present from the start under a dot name, like a file still being written.
    const std::string partial = patternBytes(5000, 11);
    writeFile(demo() / ".tmp-new.bin", partial);
    writeFile(demo() / ".hidden", "hidden");
    start();
    // Written only after the service is running, to cover files that appear during a scan as well
    // as before it.
    writeFile(demo() / ".tmp-later.bin", "written while the service runs");
    ASSERT_EQ(listing().body, demoListingJson());
    // The %2E form decodes to a leading dot and is refused the same way as the literal dot.
    for (const std::string target : {"/dl/file/demo/.tmp-new.bin", "/dl/file/demo/%2Ehidden",
                                     "/dl/file/demo/.tmp-later.bin"}) {
        const HttpReply reply = get(target);
        EXPECT_EQ(reply.status, 404) << target;
        EXPECT_EQ(tokenOf(reply), "UNKNOWN_FILE") << target;
    }

    // The rename is the moment of publication; the new name must be listed with its digests and
    // served byte for byte.
    fs::rename(demo() / ".tmp-new.bin", demo() / "new.bin");
    EXPECT_TRUE(eventually([&] {
        return listing().body.find(entryJson("new.bin", "/dl/file/demo/new.bin", partial.size(),
                                             md5Hex(partial), sha256Hex(partial))) !=
               std::string::npos;
    }));
    EXPECT_EQ(get("/dl/file/demo/new.bin").body, partial);

    // The publish beside the running service makes the same choice.
    const TempDir out;
    // The same program run in publish mode over the same data folder, writing into a separate
    // folder while the service still runs.
    const ProgramResult published =
        runProgram(serviceProgram(), {"--publish", out.path().string(), "--data", data().string()},
                   out.path());
    ASSERT_EQ(published.exitCode, 0) << published.standardError;
    // The published listing must equal the live one byte for byte.
    EXPECT_EQ(readFile(out.path() / "listings" / "demo.json"), listing().body);
    EXPECT_TRUE(fs::exists(out.path() / "dl" / "file" / "demo" / "new.bin"));
    for (const auto& entry : fs::directory_iterator(out.path() / "dl" / "file" / "demo")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with('.')) << entry.path();
    }
    const std::string log = service_->log();
    // No log line may mention computing digests for either dot file, so they were never read for
    // them.
    EXPECT_EQ(log.find("digests of demo/.t"), std::string::npos) << log;
    EXPECT_EQ(log.find("digests of demo/.h"), std::string::npos) << log;
}

TEST_F(ServiceTest, FileBaseUrlListsFullUrls) {
    // With a base URL, each listed url is that base followed by the usual path.
    start({"--file-base-url", "https://files.example.com/zelto"});
    EXPECT_NE(
        listing().body.find(R"("url":"https://files.example.com/zelto/dl/file/demo/big.bin")"),
        std::string::npos);
}

TEST_F(ServiceTest, TwentyConcurrentClientsAllGetIntactFiles) {
    start();
    const std::string expectedListing = demoListingJson();
    const std::pair<std::string, std::string> files[] = {
        {"/dl/file/demo/Setup%20%231%20Gr%C3%BC%C3%9Fe.zip", md5Hex(archive_)},
        {"/dl/file/demo/big.bin", md5Hex(big_)},
        {"/dl/file/demo/quorin-referenceFile.zip", md5Hex(reference_)},
    };
    // Counted atomically because the twenty threads finish in any order and each adds its own
    // result.
    std::atomic<int> intactClients{0};
    std::vector<std::thread> clients;
    for (int index = 0; index < 20; ++index) {
        // The lambda captures by reference; every captured object outlives the threads, since all
        // of them are joined before the test returns.
        clients.emplace_back([&] {
            // Each thread has its own client, so the service sees twenty separate connections
            // rather than one shared one.
            HttpsClient client(caFile().string());
            bool intact =
                client.get(url("/dl/files?machineid=m-1&refid=demo"), withCredential()).body ==
                expectedListing;
            for (const auto& [target, md5] : files) {
                const HttpReply reply = client.get(url(target));
                // Once one check fails, intact stays false, but the remaining files are still
                // fetched so that the load does not drop.
                intact = intact && reply.status == 200 && md5Hex(reply.body) == md5;
            }
            intactClients += intact ? 1 : 0;
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(intactClients.load(), 20);
}

TEST_F(ServiceTest, FilesBeyondFourGibibytesAreServedInRanges) {
    fs::create_directory(data() / "huge");
    const fs::path huge = data() / "huge" / "huge.bin";
    // 5 GiB plus 7 bytes is above 2^32, so a length or offset held in 32 bits would wrap.
    const std::uint64_t size = 5ULL * 1024 * 1024 * 1024 + 7;
    {
        // The descriptor is closed at the end of this block, before the service starts and reads
        // the file.
        const service::UniqueFd fd(::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        // Extends the file to its full size with zero bytes, so only the nine-byte tail has to be
        // written.
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
        ASSERT_EQ(::pwrite(fd.get(), "tail-end!", 9, static_cast<off_t>(size - 9)), 9);
    }
    start();
    RequestOptions head;
    head.head = true;
    EXPECT_EQ(get("/dl/file/huge/huge.bin", head).header("content-length"), std::to_string(size));
    // A suffix range of nine bytes must reach the tail written above, at offset size - 9.
    const HttpReply tail = get("/dl/file/huge/huge.bin", withHeaders({"Range: bytes=-9"}));
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, "tail-end!");
    EXPECT_EQ(tail.header("content-range"), "bytes " + std::to_string(size - 9) + "-" +
                                                std::to_string(size - 1) + "/" +
                                                std::to_string(size));
}

TEST_F(ServiceTest, LogHasALinePerRequestAndNoCredentials) {
    start();
    // Three requests that succeed, fail on credentials and fetch a file, each of which should
    // leave one line.
    listing();
    get("/dl/files?machineid=m-1&refid=demo", withCredential(kUser, "wrong-password"));
    get("/dl/file/demo/quorin-referenceFile.zip");
    const std::string fileLine =
        R"("method":"GET","target":"/dl/file/demo/quorin-referenceFile.zip","status":200,)";
    // Waits for the last request's line, then reads the log once for the checks below.
    ASSERT_TRUE(eventually([&] { return service_->log().find(fileLine) != std::string::npos; }));
    const std::string log = service_->log();
    // The machine identifier singles out a customer's machine, so its value is left out.
    EXPECT_NE(log.find(R"("target":"/dl/files?machineid=-&refid=demo","status":200,)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(R"("target":"/dl/files?machineid=-&refid=demo","status":401,)"),
              std::string::npos)
        << log;
    // The identifier "m-1" appears nowhere in the log, in any field.
    EXPECT_EQ(log.find("m-1"), std::string::npos);
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        // Every line, not only access lines, is one JSON object starting with the time.
        EXPECT_TRUE(line.starts_with(R"({"time":")") && line.ends_with("}")) << line;
    }
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    EXPECT_EQ(log.find("wrong-password"), std::string::npos);
    EXPECT_EQ(log.find("YWRtaW46"), std::string::npos);  // "admin:" in Base64
    // Matching "uthorization" catches the header name whether it starts with a capital or not.
    EXPECT_EQ(log.find("uthorization"), std::string::npos);
}

// Every line of the log, about a request or not, leaves out the machine identifier and the
// password, whatever the request and however it ends.
TEST_F(ServiceTest, NoLogLineHoldsAMachineIdentifierOrThePassword) {
    // A bad overrides file fails its set's listing on the service's side.
    fs::create_directory(data() / "busy");
    // A file plus a bad overrides file, so one listing row below gets a 500 from the service
    // itself.
    writeFile(data() / "busy" / "a.bin", "a");
    writeFile(data() / "busy.overrides.json", R"({"a.bin": {"sizes": 1}})");
    start();
    // The row number is appended so that each row sends a different identifier; the checks search
    // for the shared prefix.
    const std::string machineId = "c0ffee51d";  // followed by the row's number
    const RequestOptions none;
    RequestOptions post = withCredential();
    post.method = "POST";
    // An absolute-form request target carrying the user and password before the host, with '@'
    // later standing for the machine identifier after the '?'.
    RequestOptions absolute = withCredential();
    absolute.requestTarget = "https://" + kUser + ":" + kPassword +
                             "@127.0.0.1:" + std::to_string(service_->port()) +
                             "/dl/files?machineid=@&refid=demo";
    // Each row gives a request and the target the access log should show. The machine identifier
    // and p values become '-', as do credentials before the host, while other query values stay as
    // sent.
    const struct {
        const char* name;
        std::string target;  // '@' stands for the row's machine identifier
        RequestOptions options;
        long status;
        std::string logged;  // the target as the access log has it
    } cases[] = {
        {"listing", "/dl/files?machineid=@&refid=demo", withCredential(), 200,
         "/dl/files?machineid=-&refid=demo"},
        {"the password in the query", "/dl/files?machineid=@&refid=demo&p=" + kPassword,
         withCredential(), 200, "/dl/files?machineid=-&refid=demo&p=-"},
        {"unknown set", "/dl/files?refid=none&machineid=@", withCredential(), 404,
         "/dl/files?refid=none&machineid=-"},
        {"wrong password", "/dl/files?machineid=@&refid=demo", withCredential(kUser, "wrong"), 401,
         "/dl/files?machineid=-&refid=demo"},
        {"the password for another user", "/dl/files?machineid=@&refid=demo",
         withCredential("someone", kPassword), 401, "/dl/files?machineid=-&refid=demo"},
        {"invalid refid", "/dl/files?machineid=@&refid=..%2Fdemo", withCredential(), 400,
         "/dl/files?machineid=-&refid=..%2Fdemo"},
        {"malformed query", "/dl/files?machineid=@&refid=%zz", withCredential(), 400,
         "/dl/files?machineid=-&refid=%zz"},
        {"no refid", "/dl/files?machineid=@", withCredential(), 400, "/dl/files?machineid=-"},
        {"refused method", "/dl/files?machineid=@&refid=demo", post, 405,
         "/dl/files?machineid=-&refid=demo"},
        {"a file", "/dl/file/demo/big.bin?machineid=@", none, 200,
         "/dl/file/demo/big.bin?machineid=-"},
        {"unknown file", "/dl/file/demo/none.bin?machineid=@", none, 404,
         "/dl/file/demo/none.bin?machineid=-"},
        {"unknown path", "/dl/other?machineid=@", none, 404, "/dl/other?machineid=-"},
        {"range beyond the end", "/dl/file/demo/big.bin?machineid=@",
         withHeaders({"Range: bytes=2000000-"}), 416, "/dl/file/demo/big.bin?machineid=-"},
        {"unreadable request", "/dl/files?machineid=@&refid=demo",
         withHeaders({"X-Filler: " + std::string(10000, 'f')}), 431, ""},
        {"credentials before the host", "/", absolute, 400,
         "https://-@127.0.0.1:" + std::to_string(service_->port()) +
             "/dl/files?machineid=-&refid=demo"},
        {"listing failed on the service's side", "/dl/files?machineid=@&refid=busy",
         withCredential(), 500, "/dl/files?machineid=-&refid=busy"},
    };
    std::size_t row = 0;
    // Each row is copied because cases is const, and its requestTarget is rewritten below.
    for (auto entry : cases) {
        SCOPED_TRACE(entry.name);
        const std::string id = machineId + std::to_string(row++);
        // Replaces only the first '@' after the first '?'. The '@' ending the credentials in the
        // absolute target is left alone, and a text without '?' or '@' comes back unchanged.
        // Example: row 0 turns machineid=@ into machineid=c0ffee51d0.
        const auto withId = [&](std::string text) {
            const std::size_t at = text.find('@', text.find('?'));
            return at == std::string::npos ? text : text.replace(at, 1, id);
        };
        // Empty for every row but the absolute one, and an empty target passes through withId
        // unchanged.
        entry.options.requestTarget = withId(entry.options.requestTarget);
        const HttpReply reply = get(withId(entry.target), entry.options);
        EXPECT_EQ(reply.status, entry.status) << reply.body;
        const std::string line =
            R"("target":")" + entry.logged + R"(","status":)" + std::to_string(entry.status) + ",";
        // Polled, as access lines may be written after the reply arrives.
        EXPECT_TRUE(eventually([&] { return service_->log().find(line) != std::string::npos; }))
            << line << "\n"
            << service_->log();
    }
    const std::string log = service_->log();
    // The listing that failed is said at error level.
    EXPECT_NE(log.find(R"("level":"error","message":"bad overrides: )"), std::string::npos) << log;
    std::istringstream lines(log);
    std::string line;
    std::size_t count = 0;
    // Every line is checked, so lines not about a request, such as the error line for the bad
    // overrides, must also leave out the identifier and the password.
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_EQ(line.find(machineId), std::string::npos) << line;
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        EXPECT_EQ(line.find("YWRtaW46"), std::string::npos) << line;    // "admin:" in Base64
        EXPECT_EQ(line.find("c29tZW9uZT"), std::string::npos) << line;  // "someone:"
    }
    // A count above the number of rows shows that the line checks ran over a filled log, not an
    // empty one.
    EXPECT_GT(count, std::size(cases));
}

TEST_F(ServiceTest, WithoutPasswordFileOnlyFilesAreServed) {
    // Started without a password file and with no extra arguments, so no credential is set up.
    service_.emplace(
        std::vector<std::string>{"--data", data().string(), "--ca-out", caFile().string()},
        logFile());
    client_.emplace(caFile().string());
    const HttpReply reply = listing();
    // Listing is refused outright with 403, not asked for credentials with 401, since no password
    // exists to check.
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(tokenOf(reply), "LISTING_DISABLED");
    // File downloads need no credential, so they keep working.
    EXPECT_EQ(get("/dl/file/demo/quorin-referenceFile.zip").body, reference_);
}

TEST_F(ServiceTest, GivenCertificateIsUsed) {
    const service::TlsIdentity identity = service::makeLocalIdentity();
    writeFile(folder_ / "given-ca.pem", identity.caCertificatePem);
    writeFile(folder_ / "cert.pem", identity.certificatePem);
    writeFile(folder_ / "key.pem", identity.privateKeyPem);
    // Started with --cert and --key and no --ca-out, so the service presents the given
    // certificate.
    service_.emplace(
        std::vector<std::string>{"--data", data().string(), "--password-file",
                                 passwordFile().string(), "--cert", (folder_ / "cert.pem").string(),
                                 "--key", (folder_ / "key.pem").string()},
        logFile());
    // The client trusts only the given CA, so a successful request proves the given certificate
    // was the one served.
    HttpsClient client((folder_ / "given-ca.pem").string());
    const HttpReply reply = client.get(url("/"));
    EXPECT_EQ(reply.result, CURLE_OK) << reply.error;
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(fs::exists(folder_ / "service-ca.pem"));
}

TEST_F(ServiceTest, ClientsThatHoldConnectionsWithoutARequestAreLetGoSoon) {
    // Connections the service closes may still be written to; with SIGPIPE ignored those writes
    // fail with an error instead of ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // A one-second header time-out for connections with no request yet, and an eight-second
    // time-out between requests.
    start({"--header-timeout", "1", "--timeout", "8"});
    // Five kinds hold a connection open without finishing a request and must be closed well within
    // six seconds, even when trickling a byte every 200 ms. Only the idle kept-alive case gets the
    // longer limit, closing after at least seven seconds.
    const struct {
        const char* title;
        IdleKind kind;
        std::optional<std::chrono::milliseconds> trickle;
        std::chrono::seconds atLeast;
        std::chrono::seconds below;
    } cases[] = {
        {"silent before the handshake", IdleKind::Silent, std::nullopt, 0s, 6s},
        {"stuck in the handshake", IdleKind::PartHandshake, std::nullopt, 0s, 6s},
        {"silent after the handshake", IdleKind::AfterHandshake, std::nullopt, 0s, 6s},
        {"trickling a first request", IdleKind::PartHeader, 200ms, 0s, 6s},
        {"trickling a next request", IdleKind::AfterRequest, 200ms, 0s, 6s},
        // Between requests a client may think for the longer time-out.
        {"idle between requests", IdleKind::AfterRequest, std::nullopt, 7s, 30s},
    };
    IdleConnections connections;
    for (const auto& row : cases) {
        ASSERT_TRUE(connections.open(service_->port(), "127.0.0.1", row.kind)) << row.title;
    }
    // All waits run at the same time, so the test takes about as long as the slowest connection
    // rather than the sum of all six.
    std::vector<std::future<std::optional<std::chrono::steady_clock::duration>>> closings;
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        // index is captured by value, so each task watches its own connection; cases and
        // connections outlive the futures, since each is read with get() below.
        closings.push_back(std::async(std::launch::async, [&, index] {
            return connections.timeUntilClosed(index, cases[index].trickle, 60s);
        }));
    }
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& row = cases[index];
        const auto took = closings[index].get();
        ASSERT_TRUE(took.has_value()) << row.title << ": still open after a minute";
        EXPECT_GE(*took, row.atLeast) << row.title;
        EXPECT_LT(*took, row.below) << row.title;
    }
    // All six connections must count as timed out. The two that never complete a handshake must
    // also count as handshake failures.
    EXPECT_GE(metric("quorin_connections_timed_out_total"), 6);
    EXPECT_GE(metric("quorin_tls_handshake_failures_total"), 2);
}

TEST_F(ServiceTest, AReaderThatStallsIsGivenTheLongerTimeOut) {
    fs::create_directory(data() / "large");
    const fs::path large = data() / "large" / "large.bin";
    // 32 MiB cannot fit in socket buffers, so the service is still writing when the client pauses.
    constexpr std::uint64_t kSize = 32 * 1024 * 1024;  // well beyond what socket buffers hold
    {
        const service::UniqueFd fd(::open(large.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kSize)), 0);
    }
    // The header time-out is one second, shorter than the pause, and the long time-out is thirty
    // seconds, longer than it.
    start({"--header-timeout", "1", "--timeout", "30"});
    RequestOptions stalling;
    // The client stops reading for 2.5 seconds after the first bytes. Receiving every byte shows
    // that the stall fell under the 30-second limit, not the 1-second one.
    stalling.stallAfterFirstBytes = 2500ms;
    const HttpReply reply = get("/dl/file/large/large.bin", stalling);
    ASSERT_EQ(reply.result, CURLE_OK) << reply.error;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), kSize);
}

TEST_F(ServiceTest, HealthAndMetricsAnswerWithoutCredential) {
    start();
    const HttpReply health = get("/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(health.body, "ok");

    // Three requests whose results land in different route and code buckets, all on the fixture's
    // single connection.
    listing();
    get("/dl/files?machineid=m-1&refid=unknown", withCredential());
    get("/dl/file/demo/big.bin");
    const HttpReply metrics = get("/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    // After health, listing, an unknown set and a file, each bucket holds exactly one. One
    // connection was accepted and is open, and none was refused.
    for (const std::string sample : {
             R"(quorin_requests_total{route="healthz",code="2xx"} 1)",
             R"(quorin_requests_total{route="listing",code="2xx"} 1)",
             R"(quorin_requests_total{route="listing",code="4xx"} 1)",
             R"(quorin_requests_total{route="file",code="2xx"} 1)",
             "quorin_connections_accepted_total 1",
             "quorin_connections_open 1",
             "quorin_connections_idle 0",  // the one connection is busy with this request
             "quorin_connections_refused_total 0",
         }) {
        // The trailing newline keeps "… 1" from matching a value such as 12.
        EXPECT_NE(metrics.body.find(sample + "\n"), std::string::npos) << sample << "\n"
                                                                       << metrics.body;
    }
    // The file alone was a million bytes.
    EXPECT_GT(metric("quorin_response_bytes_total"), 1000000);
}

// A hostile client holding many connections open, of every kind that costs it nothing.
struct Attack {
    // Names the test case, through PrintTo and the instantiation's name generator.
    const char* name;
    // Extra service arguments, appended by start().
    std::vector<std::string> arguments;
    std::optional<OpenFilesLimit> openFiles;  // the service's, when not this process's
    int sourceAddresses;  // 1: all from 127.0.0.1; otherwise from 127.0.0.2 onwards
    // Idle connections must be closed to make room. Not so at a client's own cap: it spares
    // connections for their proving time, and a thousand may open in less.
    bool roomIsMade;
};

// Lets googletest print the parameter by its name instead of as raw bytes.
void PrintTo(const Attack& attack, std::ostream* out) {
    *out << attack.name;
}

class IdleConnectionsTest : public ServiceTest, public testing::WithParamInterface<Attack> {};

// A thousand held connections, with about two hundred descriptors to spare for the service, the
// test and its clients.
TEST_P(IdleConnectionsTest, DoNotLockOutANormalClient) {
    constexpr int kAttackers = 1000;
    // Raises this process's soft limit and returns the hard limit; below 1,200 the test cannot
    // hold its connections, so it is skipped.
    const rlim_t openFiles = raiseOpenFilesLimit();
    if (openFiles < kAttackers + 200) {
        GTEST_SKIP() << "holding " << kAttackers << " connections needs some " << kAttackers + 200
                     << " open files; the hard limit here is " << openFiles;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const Attack& attack = GetParam();
    start(attack.arguments, attack.openFiles);
    IdleConnections attackers;
    // Four kinds that never complete a request, cycled across the thousand connections.
    const IdleKind kinds[] = {IdleKind::Silent, IdleKind::PartHandshake, IdleKind::AfterHandshake,
                              IdleKind::PartHeader};
    int unopened = 0;
    for (int index = 0; index < kAttackers; ++index) {
        const std::string source =
            attack.sourceAddresses == 1
                ? "127.0.0.1"
                : "127.0.0." + std::to_string(2 + index % attack.sourceAddresses);
        unopened += attackers.open(service_->port(), source, kinds[index % 4]) ? 0 : 1;
    }
    EXPECT_EQ(unopened, 0);
    // Every attacking connection has reached the service before the normal client comes.
    ASSERT_TRUE(
        eventually([&] { return metric("quorin_connections_accepted_total") >= kAttackers + 1; }));

    HttpsClient normal(caFile().string());
    const auto started = std::chrono::steady_clock::now();
    const HttpReply reply = normal.get(url("/dl/files?machineid=m-1&refid=demo"), withCredential());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(reply.result, CURLE_OK) << reply.error;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, demoListingJson());
    // The listing must arrive within a second while the thousand connections are held; the time is
    // also recorded as a property of the test.
    EXPECT_LT(took, 1s) << std::chrono::duration<double>(took).count() << " s";
    RecordProperty(
        "listing_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    // No connection was turned away at accept; where room is needed, existing idle connections are
    // closed instead.
    EXPECT_EQ(metric("quorin_connections_refused_total"), 0);
    if (attack.roomIsMade) {
        EXPECT_GT(metric("quorin_connections_idle_closed_total"), 0);
    }

    attackers.closeAll();
    // Only the normal client and this one are left.
    EXPECT_TRUE(eventually([&] { return metric("quorin_connections_open") <= 2; }));
    HttpsClient after(caFile().string());
    EXPECT_EQ(after.get(url("/dl/files?machineid=m-1&refid=demo"), withCredential()).body,
              demoListingJson());
}

// Four rows. One address and twenty addresses need no room at the default caps. A total cap of 200
// and a 600-file limit both force idle connections to be closed. The lambda names each test after
// its row.
INSTANTIATE_TEST_SUITE_P(
    Attacks, IdleConnectionsTest,
    testing::Values(
        Attack{"FromOneAddress", {}, std::nullopt, 1, false},
        Attack{"FromManyAddresses", {}, std::nullopt, 20, false},
        Attack{"FromManyAddressesBeyondTheTotalCap",
               {"--max-connections", "200"},
               std::nullopt,
               20,
               true},
        // Where the service may open few files, the default cap keeps it from running out.
        Attack{"FromManyAddressesWithFewOpenFiles", {}, OpenFilesLimit{600, 600}, 20, true}),
    [](const testing::TestParamInfo<Attack>& attack) { return std::string(attack.param.name); });

// Customers behind one NAT keep their connections alive between requests, many more of them
// than the address may have unproven connections, while an attacker at the same address holds
// connections that never complete a request.
TEST_F(ServiceTest, KeptAliveCustomersBehindOneAddressStayWhileIdleConnectionsAreShed) {
    constexpr std::size_t kCap = 8;
    constexpr std::size_t kAttackers = 40;
    constexpr std::size_t kCustomers = 200;
    std::signal(SIGPIPE, SIG_IGN);
    // Time-outs long enough that only the caps close anything here.
    start({"--max-connections-per-address", std::to_string(kCap), "--max-connections", "400",
           "--proving-time", "1", "--header-timeout", "60", "--timeout", "60"});
    IdleConnections attackers;
    const IdleKind kinds[] = {IdleKind::Silent, IdleKind::PartHandshake, IdleKind::AfterHandshake,
                              IdleKind::PartHeader};
    for (std::size_t index = 0; index < kAttackers; ++index) {
        ASSERT_TRUE(attackers.open(service_->port(), "127.0.0.1", kinds[index % 4])) << index;
    }
    // Every held connection has reached the service before the customers arrive.
    ASSERT_TRUE(eventually([&] {
        return metric("quorin_connections_accepted_total") >= static_cast<long long>(kAttackers);
    }));

    IdleConnections customers;
    for (std::size_t index = 0; index < kCustomers; ++index) {
        // Each customer connection has already completed a request, so it is proven and not shed
        // by the per-address cap.
        ASSERT_TRUE(customers.open(service_->port(), "127.0.0.1", IdleKind::AfterRequest))
            << "customer " << index;
    }
    const std::string file = "/dl/file/demo/quorin-referenceFile.zip";
    std::size_t failed = 0;
    const auto everyCustomerFetches = [&] {
        for (std::size_t index = 0; index < kCustomers; ++index) {
            if (customers.get(index, file) != reference_) {
                ++failed;
            }
        }
    };
    // Two rounds before the shedding and one after; all six hundred requests must return the
    // reference file.
    everyCustomerFetches();
    everyCustomerFetches();

    // Each new connection from the address closes its oldest unproven one, once that has had
    // its proving time to complete a request; a normal client keeps coming until the attackers
    // are down to the cap, and gets its listing every time.
    int visits = 0;
    // Each visit is a new connection from the same address. It can push out the oldest unproven
    // connection once that has had its proving time, so visits continue until at most eight
    // remain.
    ASSERT_TRUE(eventually([&] {
        ++visits;
        HttpsClient normal(caFile().string());
        const HttpReply reply =
            normal.get(url("/dl/files?machineid=m-1&refid=demo"), withCredential());
        EXPECT_EQ(reply.status, 200) << "visit " << visits << ": " << reply.error;
        return metric("quorin_connections_unproven") <= static_cast<long long>(kCap);
    }));
    everyCustomerFetches();

    EXPECT_EQ(failed, 0u) << "of " << kCustomers * 3 << " requests on kept-alive connections";
    // None of the kept-alive customer connections was closed to make room.
    EXPECT_EQ(metric("quorin_connections_kept_alive_closed_total"), 0);
    const long long shed = metric("quorin_connections_idle_closed_total");
    // At least 40 - 8 = 32 unproven connections were shed, and never more than the forty there
    // were.
    EXPECT_GE(shed, static_cast<long long>(kAttackers - kCap));
    EXPECT_LE(shed, static_cast<long long>(kAttackers));
    EXPECT_EQ(metric("quorin_connections_refused_total"), 0);
    // All two hundred customer connections are still open at the end.
    EXPECT_GE(metric("quorin_connections_open"), static_cast<long long>(kCustomers));
}

TEST_F(ServiceTest, RaisesItsOpenFilesLimitToTheHardLimit) {
    const rlim_t hard = raiseOpenFilesLimit();
    if (hard <= 256) {
        GTEST_SKIP() << "the hard limit of open files here, " << hard
                     << ", leaves nothing to raise";
    }
    // The service starts with a soft limit of 256 under the same hard limit, and must raise its
    // soft limit to that hard limit and log both numbers.
    start({}, OpenFilesLimit{256, hard});
    const std::string raised = "open files limit " + std::to_string(hard) + " (raised from 256)";
    EXPECT_NE(service_->log().find(raised), std::string::npos) << service_->log();
}

TEST_F(ServiceTest, StopsCleanlyOnSigterm) {
    start();
    ASSERT_EQ(get("/").status, 200);
    // stop() returns the service's exit status; zero with a "stopped" log line shows an orderly
    // shutdown.
    EXPECT_EQ(service_->stop(), 0);
    EXPECT_TRUE(eventually(
        [&] { return service_->log().find(R"("message":"stopped"})") != std::string::npos; }));
}

TEST_F(ServiceTest, RefusesToStartWithABadPasswordFile) {
    // Empty, missing the first character, one character extra, and the shortened password with a
    // character appended. Each must stop start-up.
    const std::string contents[] = {"", kPassword.substr(1), kPassword + "x",
                                    kPassword.substr(1) + "-"};
    for (const std::string& content : contents) {
        writeFile(passwordFile(), content);
        const ProgramResult result =
            runProgram(serviceProgram(), standardArguments(), folder_.path());
        EXPECT_EQ(result.exitCode, 1) << content;
        EXPECT_NE(result.standardError.find("password file"), std::string::npos)
            << result.standardError;
        // The error names the password file but leaves out a twenty-character slice of the
        // password, so the content is not echoed.
        EXPECT_EQ(result.standardError.find(kPassword.substr(1, 20)), std::string::npos);
    }
    fs::remove(passwordFile());
    // A missing password file also stops start-up with exit code 1.
    EXPECT_EQ(runProgram(serviceProgram(), standardArguments(), folder_.path()).exitCode, 1);
}

TEST_F(ServiceTest, RefusesUnusableCommandLines) {
    // Each line is refused as a usage error. Cases include a port of 70,000 or -1, a host name
    // where an address is expected, zero counts and times, and --cert without --key. Others are a
    // user containing the ':' that Basic credentials use as separator, a non-HTTPS base URL, and a
    // digest cache inside a set or equal to the data folder.
    const std::vector<std::string> commandLines[] = {
        {},
        {"--data"},
        {"--data", data().string(), "--port", "70000"},
        {"--data", data().string(), "--port", "-1"},
        {"--data", data().string(), "--listen", "localhost"},
        {"--data", data().string(), "--threads", "0"},
        {"--data", data().string(), "--header-timeout", "0"},
        {"--data", data().string(), "--proving-time", "0"},
        {"--data", data().string(), "--max-connections", "0"},
        {"--data", data().string(), "--max-connections-per-address", "0"},
        {"--data", data().string(), "--max-connections", "-1"},
        {"--data", data().string(), "--cert", "cert.pem"},
        {"--data", data().string(), "--user", "a:b"},
        {"--data", data().string(), "--file-base-url", "ftp://x"},
        {"--data", data().string(), "--digest-cache", (demo() / "x.digests").string()},
        {"--data", data().string(), "--digest-cache", data().string()},
        {"--data", data().string(), "--unknown"},
    };
    for (const auto& arguments : commandLines) {
        const ProgramResult result = runProgram(serviceProgram(), arguments, folder_.path());
        // Exit code 2 marks a usage error, and the message must point to --help.
        EXPECT_EQ(result.exitCode, 2) << testing::PrintToString(arguments);
        EXPECT_NE(result.standardError.find("--help"), std::string::npos) << result.standardError;
    }
    // A data folder that does not exist is a failure to run, exit code 1, not a usage error.
    EXPECT_EQ(runProgram(serviceProgram(), {"--data", (folder_ / "none").string()}, folder_.path())
                  .exitCode,
              1);
}

TEST_F(ServiceTest, HelpDocumentsEveryOption) {
    const ProgramResult result = runProgram(serviceProgram(), {"--help"}, folder_.path());
    EXPECT_EQ(result.exitCode, 0);
    // The help text must name every option, the two unauthenticated routes, the publish mode and
    // the overrides file.
    for (const std::string option :
         {"--data", "--listen", "--port", "--port-file", "--user", "--password-file", "--cert",
          "--key", "--ca-out", "--file-base-url", "--digest-cache", "--threads", "--timeout",
          "--header-timeout", "--max-connections", "--max-connections-per-address",
          "--proving-time", "/healthz", "/metrics", "--publish", "--signing-key", "--config",
          "overrides.json"}) {
        EXPECT_NE(result.standardOutput.find(option), std::string::npos) << option;
    }
}

}  // namespace
}  // namespace quorin::test
