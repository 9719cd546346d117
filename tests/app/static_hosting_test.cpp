// The downloader against a static host: the data folder published by the service's --publish and
// served by nginx with the site configuration the repository ships (tests/app/nginx_site.h),
// nothing of the project answering a request. A stamped copy of `bootstrap` delivers a product
// from it whole, resumes a killed run with a range request, and reads nginx's error answers as
// the service's own.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "cloud/cloud_errors.h"
#include "cloud/cloud_response.h"
#include "cloud/listing_signature.h"
#include "http/http_connection.h"
#include "http/http_credential.h"
#include "http/root_certificates.h"
#include "support/json/elements.h"
#include "support/signing_key.h"
#include "tests/app/nginx_site.h"
#include "tests/http/test_https_server.h"
#include "tests/service/service_process.h"
#include "tests/support/zip/archive_builder.h"
#include "tests/test_util/eventually.h"
#include "tests/test_util/owned_process.h"
#include "tests/test_util/run_program.h"
#include "tests/test_util/stamped_program.h"
#include "tests/test_util/temp_dir.h"
#include "tests/test_util/test_user.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
namespace cloud = common::cloud;

const std::string kUser = "admin";
const std::string kPassword = "Vt5Rk8Wq2Xz7Np4Ls9Jd3Hf6Gb1Mc0Ay8Ue2Io5P";
// A blank, '%', '#', '?' and UTF-8: each must be escaped in the listed URL and come back whole
// from the server's decoding of it.
const std::string kHardName = "a b%#?\xC3\xBC.txt";

constexpr std::int64_t kDay = 24 * 60 * 60;

std::int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

class StaticHostingTest : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(work_);
        fs::create_directories(data_ / "SET1");
        writeFile(root_ / "password", kPassword + "\n");
        // The README's recipe for the password file, as a maker runs it.
        const ProgramResult hashed = runProgram("/bin/sh", {"-c", R"sh(
salt=$(openssl rand -hex 8)
printf 'admin:{SSHA}%s\n' "$({ { tr -d '\r\n' < password; printf %s "$salt"; } \
    | openssl sha1 -binary; printf %s "$salt"; } | openssl base64 -A)" \
    > htpasswd
)sh"},
                                                root_.path());
        ASSERT_EQ(hashed.exitCode, 0) << hashed.standardError;
    }

    void TearDown() override { cloud::overrideCaBundleSource(std::nullopt); }

    void publish(const std::vector<std::string>& more = {}) {
        std::vector<std::string> arguments{"--publish", out_.string(), "--data", data_.string()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        const ProgramResult published = runProgram(QUORIN_CLOUD_SERVICE_PATH, arguments, root_.path());
        ASSERT_EQ(published.exitCode, 0) << published.standardOutput << published.standardError;
    }

    void startNginx(const std::string& httpDirectives = "", bool http2 = false) {
        nginx_.emplace(root_ / "nginx",
                       NginxSiteSettings{out_, root_ / "htpasswd", TestCa::shared().certFile(),
                                         TestCa::shared().keyFile(), httpDirectives, http2});
    }

    // A stamped copy in its own folder, for nginx, trusting the test CA, logging at INFO.
    // `more` are further stamp options.
    fs::path stampedCopy(const std::vector<std::string>& more = {}) {
        std::vector<std::string> options{"--refid", "SET1", "--base-url", nginx_->baseUrl(),
                                         "--user", kUser, "--password-file",
                                         (root_ / "password").string()};
        options.insert(options.end(), more.begin(), more.end());
        return stampedProgram(STAMP_TOOL_PATH, BOOTSTRAP_PATH, root_ / "program", options,
                              readFile(TestCa::shared().caFile()));
    }
    std::string programLog() const {
        const fs::path log = root_ / "program/cloud.log";
        return fs::exists(log) ? readFile(log) : "";
    }
    std::string markers() const {
        return fs::exists(root_ / "markers") ? readFile(root_ / "markers") : "";
    }
    bool marked(const std::string& line) const {
        return eventually([&] { return markers().find(line) != std::string::npos; });
    }
    // Access log lines of `prefix` once `count` of them are written: nginx logs a request when
    // it has ended, which may be just after the client saw its last byte.
    std::vector<AccessLogLine> loggedRequests(const std::string& prefix, std::size_t count) const {
        eventually([&] { return accessLogLines(nginx_->accessLog(), prefix).size() >= count; });
        return accessLogLines(nginx_->accessLog(), prefix);
    }

    TempDir root_;
    TestUser user_{root_ / "home"};
    fs::path work_ = root_ / "work";
    fs::path data_ = root_ / "data";
    fs::path out_ = root_ / "published";
    std::optional<NginxSite> nginx_;
};

// The same delivery whether the site offers HTTP/2 or not: the files then come as streams of
// one connection (the listing and the connection check speak HTTP/1.1 whatever the host offers).
class StaticHostingProtocolTest : public StaticHostingTest, public testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Protocols, StaticHostingProtocolTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                             return param.param ? std::string("Http2") : std::string("Http1");
                         });

TEST_P(StaticHostingProtocolTest, NginxAloneDeliversTheWholeProduct) {
    const bool http2 = GetParam();
    const std::string marker = (root_ / "markers").string();
    EntryOptions executable;
    executable.unixMode = 0100755;
    ArchiveBuilder(data_ / "SET1/setup.zip")
        .add("autorun.inf", "[autorun]\nOPEN=start.sh --welcome\n")
        .add("start.sh", "#!/bin/sh\necho \"start $*\" >> '" + marker + "'\n", executable)
        .add("install/postdownload.exe", "#!/bin/sh\necho \"post $*\" >> '" + marker + "'\n",
             executable);
    ArchiveBuilder(data_ / "SET1/program#data#content.zip")
        .add("zelto.dat", sampleContent(300000))
        .add("docs/manual.txt", "manual");
    writeFile(data_ / "SET1" / kHardName, sampleContent(70000));
    writeFile(data_ / "SET1/readme.txt", "read me");
    publish();
    startNginx("", http2);

    const ProgramResult result = runProgram(stampedCopy(), {"--console", "--yes"}, work_);

    EXPECT_EQ(result.exitCode, 0) << result.standardOutput << result.standardError << programLog()
                                  << nginx_->errorLog();
    EXPECT_NE(result.standardOutput.find("Download complete."), std::string::npos);
    ASSERT_EQ(user_.installerFolders().size(), 1u) << programLog();
    const fs::path installer = user_.installerFolders()[0];
    EXPECT_EQ(readFile(installer / kHardName), sampleContent(70000));
    EXPECT_EQ(readFile(installer / "readme.txt"), "read me");
    EXPECT_EQ(readFile(installer / "program/data/zelto.dat"), sampleContent(300000));
    EXPECT_EQ(readFile(installer / "program/data/docs/manual.txt"), "manual");
    EXPECT_TRUE(marked("post \n")) << markers();
    EXPECT_TRUE(marked("start --welcome\n")) << markers();
    EXPECT_NE(programLog().find("Passed md5 check"), std::string::npos);

    const auto listings = loggedRequests("/dl/files?", 1);
    ASSERT_EQ(listings.size(), 1u) << nginx_->accessLog();
    EXPECT_EQ(listings[0].status, 200);
    std::set<std::string> fetched;
    for (const AccessLogLine& line : loggedRequests("/dl/file/", 4)) {
        EXPECT_EQ(line.status, 200) << line.target;
        EXPECT_EQ(line.protocol, http2 ? "HTTP/2.0" : "HTTP/1.1") << line.target;
        fetched.insert(line.target);
    }
    EXPECT_EQ(fetched,
              (std::set<std::string>{"/dl/file/SET1/a%20b%25%23%3F%C3%BC.txt",
                                     "/dl/file/SET1/program%23data%23content.zip",
                                     "/dl/file/SET1/readme.txt", "/dl/file/SET1/setup.zip"}));
}

TEST_P(StaticHostingProtocolTest, AKilledRunIsResumedFromNginxWithARangeRequest) {
    // nginx sends a second's worth at once, then a mebibyte a second: the first run is killed
    // after the first burst, seconds before it could have finished.
    const std::uint64_t size = 4 * 1024 * 1024;
    const std::string content = generatedBytes(0, size);
    writeFile(data_ / "SET1/big.bin", content);
    publish();
    startNginx("limit_rate 1m;", GetParam());
    const fs::path program = stampedCopy();
    const fs::path partial = user_.downloadFolder("SET1") / "big.bin";
    const auto partialSize = [&]() -> std::uintmax_t {
        std::error_code error;
        const std::uintmax_t found = fs::file_size(partial, error);
        return error ? 0 : found;
    };

    {
        OwnedProcess first(program, {"--yes"}, {}, root_ / "first.out", {.holdStdin = true});
        ASSERT_TRUE(eventually([&] { return partialSize() >= 512 * 1024; }))
            << readFile(root_ / "first.out") << programLog();
        ::kill(first.pid(), SIGKILL);
        ASSERT_TRUE(eventually([&] { return !first.running(); }));
    }
    const std::uintmax_t kept = partialSize();
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, size);

    const ProgramResult second = runProgram(program, {"--no"}, work_);

    EXPECT_EQ(second.exitCode, 0) << second.standardOutput << programLog();
    EXPECT_NE(programLog().find("Partial file exists -- Resuming"), std::string::npos)
        << programLog();
    ASSERT_EQ(user_.installerFolders().size(), 1u);
    EXPECT_TRUE(readFile(user_.installerFolders()[0] / "big.bin") == content);
    // nginx logs the killed transfer once it finds the client gone, which may be after the
    // second run's request has ended: the lines are told apart by their Range, not their order.
    auto requests = loggedRequests("/dl/file/SET1/big.bin", 2);
    ASSERT_EQ(requests.size(), 2u) << nginx_->accessLog();
    std::sort(requests.begin(), requests.end(),
              [](const AccessLogLine& a, const AccessLogLine& b) { return a.range < b.range; });
    EXPECT_EQ(requests[0].range, "-");
    EXPECT_EQ(requests[0].status, 200);
    EXPECT_LT(requests[0].bodyBytes, size);
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(requests[1].status, 206);
    EXPECT_EQ(requests[1].bodyBytes, size - kept);
}

// A published set signed with the maker's key, served by nginx alone: the signed listing is
// delivered; a changed byte, another key's signature, another set's genuine pair, an older
// signature than the one accepted, the first signature form, no signature or half of one stop
// the run before a file is fetched; a listed SHA-256 that does not match (in a listing the maker
// signed) fails the file like a wrong MD5, attempt after attempt.
TEST_F(StaticHostingTest, APublishedSignatureDecidesWhetherTheListingIsUsed) {
    writeFile(data_ / "SET1/readme.txt", "read me");
    writeFile(data_ / "SET1/data.bin", sampleContent(20000));
    fs::create_directories(data_ / "SET2");
    writeFile(data_ / "SET2/other.txt", "another product");
    const auto keygen = [this](const std::string& name) {
        const ProgramResult made = runProgram(
            STAMP_TOOL_PATH, {"keygen", "--out", (root_ / name).string()}, root_.path());
        EXPECT_EQ(made.exitCode, 0) << made.standardError;
        return (root_ / name).string();
    };
    const std::string maker = keygen("maker");
    const std::string other = keygen("other");
    publish({"--signing-key", maker});
    startNginx();
    const fs::path program = stampedCopy({"--listing-key-file", maker + ".pub"});
    const fs::path listing = out_ / "listings/SET1.json";
    const fs::path signature = out_ / "listings/SET1.json.sig";

    const ProgramResult accepted = runProgram(program, {"--no"}, work_);
    EXPECT_EQ(accepted.exitCode, 0) << accepted.standardOutput << programLog();
    ASSERT_EQ(user_.installerFolders().size(), 1u) << programLog();
    EXPECT_EQ(readFile(user_.installerFolders()[0] / "readme.txt"), "read me");

    struct Case {
        const char* name;
        std::function<void()> forge;
        const char* reason;
    };
    const Case cases[] = {
        {"one changed byte",
         [&] {
             std::string text = readFile(listing);
             text[text.find("\"length\":7") + 9] = '8';
             writeFile(listing, text);
         },
         "does not match"},
        {"another key",
         [&] {
             publish({"--signing-key", other});
         },
         "another key"},
        {"another set's genuine pair",
         [&] {
             fs::copy_file(out_ / "listings/SET2.json", listing,
                           fs::copy_options::overwrite_existing);
             fs::copy_file(out_ / "listings/SET2.json.sig", signature,
                           fs::copy_options::overwrite_existing);
         },
         "signed for another file set (SET2, expected SET1)"},
        {"older than the one accepted",
         [&] {
             const std::int64_t monthAgo = secondsNow() - 30 * kDay;
             writeFile(signature,
                       cloud::signatureDocument(readFile(maker), readFile(listing),
                                                {"SET1", monthAgo, monthAgo + 60 * kDay}));
         },
         "older than one this program accepted before"},
        {"the first signature form",
         [&] {
             const std::string pem = readFile(maker);
             const std::string publicKey = *cloud::parsePublicKeyText(cloud::publicKeyTextOf(pem));
             writeFile(signature,
                       R"({"keyid":")" + cloud::keyIdOf(publicKey) + R"(","signature":")" +
                           cloud::base64Encode(cloud::signMessage(pem, readFile(listing))) +
                           "\"}\n");
         },
         "signed in an older format"},
        {"no signature", [&] { fs::remove(signature); }, "missing"},
        {"half a signature",
         [&] {
             const std::string text = readFile(signature);
             writeFile(signature, text.substr(0, text.size() / 2));
         },
         "unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish({"--signing-key", maker});
        c.forge();
        const std::size_t filesBefore = accessLogLines(nginx_->accessLog(), "/dl/file/").size();
        const ProgramResult result = runProgram(program, {"--no"}, work_);
        EXPECT_EQ(result.exitCode, 1) << result.standardOutput;
        EXPECT_NE(result.standardOutput.find("Error downloading installer."), std::string::npos)
            << result.standardOutput;
        EXPECT_NE(result.standardOutput.find(c.reason), std::string::npos) << result.standardOutput;
        std::error_code error;
        EXPECT_TRUE(!fs::exists(user_.downloadFolder("SET1")) ||
                    fs::is_empty(user_.downloadFolder("SET1"), error));
        EXPECT_EQ(accessLogLines(nginx_->accessLog(), "/dl/file/").size(), filesBefore);
    }

    // The maker's own signature over a listing whose SHA-256 of readme.txt is wrong (its MD5 is
    // right): the signature holds, the file does not.
    publish({"--signing-key", maker});
    std::string text = readFile(listing);
    const std::size_t readme = text.find("\"name\":\"readme.txt\"");
    const std::size_t digest = text.find("\"sha256\":\"", readme) + 10;
    ASSERT_NE(readme, std::string::npos);
    text[digest] = text[digest] == '0' ? '1' : '0';
    writeFile(listing, text);
    writeFile(signature, cloud::signatureDocument(readFile(maker), text,
                                                  {"SET1", secondsNow(), secondsNow() + kDay}));
    const ProgramResult wrongSha = runProgram(program, {"--no"}, work_);
    EXPECT_EQ(wrongSha.exitCode, 1) << wrongSha.standardOutput;
    EXPECT_NE(wrongSha.standardOutput.find("Unable to save files."), std::string::npos)
        << wrongSha.standardOutput;
    EXPECT_GE(occurrences(programLog(), "Failed sha256 check -- deleting: "), 4u) << programLog();
    EXPECT_EQ(user_.installerFolders().size(), 1u);
}

// A reply as the downloader's transport hands it over: the status, the header block, the body,
// and the cloud error it raises from a JSON error body.
class RecordedReply : public cloud::CloudResponse {
  public:
    RecordedReply() : CloudResponse(nullptr) {}

    void onHeaders(std::shared_ptr<cloud::HttpResponse> response) override {
        headers = *response;
        CloudResponse::onHeaders(response);
    }
    bool onBytes(std::span<const unsigned char> bytes) override {
        body.append(bytes.begin(), bytes.end());
        return CloudResponse::onBytes(bytes);
    }

    cloud::HttpResponse headers{""};
    std::string body;
    std::string token;  // the raised error's code; empty when none was raised
    std::string text;   // its text, "TOKEN: message"
};

enum class Credential { None, Right, WrongPassword, WrongUser };

std::shared_ptr<RecordedReply> ask(const std::string& baseUrl, const std::string& target,
                                   Credential credential) {
    auto reply = std::make_shared<RecordedReply>();
    auto request = std::make_shared<cloud::HttpRequest>(target, reply);
    request->authenticate = credential != Credential::None;
    const std::string user = credential == Credential::WrongUser ? "Admin" : kUser;
    const std::string password =
        credential == Credential::WrongPassword ? kPassword.substr(1) + "x" : kPassword;
    request->setCredential(
        boost::shared_ptr<cloud::HttpCredential>(new cloud::HttpCredential(user, password)));
    try {
        cloud::HttpConnection(baseUrl).execute(request);
    } catch (const cloud::CloudResponseException& error) {
        reply->token = error.code();
        reply->text = error.what();
    }
    return reply;
}

TEST_F(StaticHostingTest, ErrorsAreTheServicesJsonAsTheDownloaderReadsThem) {
    writeFile(data_ / "SET1/readme.txt", "read me");
    publish();
    startNginx();
    const ServiceProcess service(
        {"--data", data_.string(), "--password-file", (root_ / "password").string(), "--cert",
         TestCa::shared().certFile().string(), "--key", TestCa::shared().keyFile().string()},
        root_ / "service.log");
    cloud::CaBundleSource trust = cloud::CaBundleSource::defaults();
    trust.extraRootsFile = TestCa::shared().caFile();
    cloud::overrideCaBundleSource(trust);

    const struct {
        std::string target;
        Credential credential;
        int status;
        std::string token;
    } cases[] = {
        {"/dl/files?machineid=m-1&refid=SET1", Credential::None, 401, "UNAUTHORIZED"},
        {"/dl/files?machineid=m-1&refid=SET1", Credential::WrongPassword, 401, "UNAUTHORIZED"},
        {"/dl/files?machineid=m-1&refid=SET1", Credential::WrongUser, 401, "UNAUTHORIZED"},
        {"/dl/files?refid=SET1", Credential::Right, 400, "MISSING_PARAMETER"},
        {"/dl/files?machineid=m-1", Credential::Right, 400, "MISSING_PARAMETER"},
        {"/dl/files?machineid=m-1&refid=", Credential::Right, 400, "MISSING_PARAMETER"},
        {"/dl/files?machineid=m-1&refid=../SET1", Credential::Right, 400, "INVALID_REFID"},
        {"/dl/files?machineid=m-1&refid=SET1.json", Credential::Right, 400, "INVALID_REFID"},
        {"/dl/files?machineid=m-1&refid=SET2", Credential::Right, 404, "UNKNOWN_REFID"},
        {"/dl/files?machineid=&refid=SET1", Credential::Right, 200, ""},
        {"/dl/files?refid=SET1&machineid=m-1", Credential::Right, 200, ""},
        {"/dl/file/SET1/missing.bin", Credential::None, 404, "UNKNOWN_FILE"},
        {"/dl/file/SET2/readme.txt", Credential::None, 404, "UNKNOWN_REFID"},
        {"/dl/file/SE.T1/readme.txt", Credential::None, 400, "INVALID_REFID"},
        {"/listings/SET1.json", Credential::Right, 404, "NOT_FOUND"},
        {"/", Credential::None, 200, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.target + " credential " +
                     std::to_string(static_cast<int>(row.credential)));
        const auto fromNginx = ask(nginx_->baseUrl(), row.target, row.credential);
        const auto fromService = ask(service.baseUrl(), row.target, row.credential);

        EXPECT_EQ(fromNginx->statusCode(), row.status);
        EXPECT_EQ(fromNginx->token, row.token) << fromNginx->body;
        EXPECT_EQ(fromNginx->statusCode(), fromService->statusCode());
        EXPECT_EQ(fromNginx->text, fromService->text);
        EXPECT_EQ(fromNginx->body, fromService->body);
        EXPECT_EQ(fromNginx->headers.getContentType(), fromService->headers.getContentType());
        if (row.status == 401) {
            EXPECT_EQ(fromNginx->headers.getHeader("WWW-Authenticate")
                          .rfind("Basic realm=\"Zelto cloud service\"", 0),
                      0u);
        }
        if (row.target.starts_with("/dl/files") && row.status == 200) {
            const auto& fileset = static_cast<const json::Array&>(fromNginx->reply()["fileset"]);
            EXPECT_EQ(fileset.size(), 1u);
            EXPECT_EQ(fromNginx->headers.getHeader("Cache-Control"), "no-store");
        }
    }
    // The listings lie in the served tree: no path that nginx decodes and tidies up reaches one
    // without the password.
    for (const std::string target :
         {"/listings/SET1.json", "/dl/file/%2E%2E/listings/SET1.json",
          "/dl/file/SET1/%2e%2e%2f%2e%2e%2f%2e%2e%2flistings%2fSET1.json",
          "/dl/file/SET1/..%2F..%2F..%2Flistings%2FSET1.json", "/dl/file/../../listings/SET1.json",
          "/dl/files/../listings/SET1.json"}) {
        const auto reply = ask(nginx_->baseUrl(), target, Credential::None);
        EXPECT_EQ(reply->statusCode(), 404) << target;
        EXPECT_EQ(reply->token, "NOT_FOUND") << target << reply->body;
    }
}

}  // namespace
}  // namespace quorin::test
