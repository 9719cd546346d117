// The built service computing digests on threads of its own: a listing that waits for them holds
// no request thread, they outlive a restart in the cache file, and changes on disk are followed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/digest_cache.h"
#include "service/file_digest.h"
#include "service/unique_fd.h"
#include "tests/service/https_client.h"
#include "tests/service/service_process.h"
#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;

// The credential written to the password file and sent with every listing request.
const std::string kUser = "admin";
const std::string kPassword = "Q7pN2xVb9kLm4RtY8wZc3HsJ6dFg1AeU5oIy0TqW";

// Large enough that reading it takes seconds where answering a small request takes
// milliseconds: MD5 alone cannot go much faster than a gigabyte a second.
constexpr std::uint64_t kLargeSize = 1ULL << 30;

void makeSparseFile(const fs::path& path, std::uint64_t size) {
    // Truncating to the full size writes no data blocks, so the file takes almost no disk and
    // reads back as zeros; the descriptor closes when fd leaves scope.
    const service::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // ASSERT in a void helper returns from the helper only; the calling test goes on.
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
}

// The digest by `type` (EVP_md5(), EVP_sha256()) of `size` zero bytes.
std::string digestOfZeros(const EVP_MD* type, std::uint64_t size) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, type, nullptr);
    const std::string zeros(1 << 20, '\0');
    // The zeros go in 1 MiB pieces so a gigabyte needs no gigabyte buffer; the last piece shrinks
    // to what is left.
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        EVP_DigestUpdate(context, zeros.data(), piece);
        left -= piece;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    // The lower-case hex the service writes into its listings.
    return service::lowerHex(digest, length);
}

// Moves the file's modification time, so a rewrite is seen as one even within a clock tick.
void touchLater(const fs::path& file, int seconds) {
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(seconds));
}

std::string entryJson(const std::string& refid, const std::string& name,
                      const std::string& content) {
    // The entry the service writes for a file, in its field order: name, url under
    // /dl/file/<refid>/, length, then the MD5 and SHA-256 of the content; listings are compared
    // with these strings byte for byte.
    return R"({"name":")" + name + R"(","url":"/dl/file/)" + refid + "/" + name + R"(","length":)" +
           std::to_string(content.size()) + R"(,"md5":")" + md5Hex(content) +
           R"(","sha256":")" + sha256Hex(content) + R"("})";
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    // Searching again from at + 1 also counts overlapping occurrences.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

class ServiceDigestTest : public testing::Test {
  protected:
    // Every test starts with an empty demo set and the password file in place.
    ServiceDigestTest() {
        fs::create_directories(data() / "demo");
        writeFile(folder_ / "password", kPassword + "\n");
    }

    fs::path data() const { return folder_ / "data"; }
    fs::path demo() const { return data() / "demo"; }
    fs::path caFile() const { return folder_ / "ca.pem"; }
    fs::path cacheFile() const { return folder_ / "data.digests"; }

    void start(std::vector<std::string> extra = {}, const std::vector<std::string>& launcher = {}) {
        std::vector<std::string> arguments = {"--data",          data().string(),
                                              "--password-file", (folder_ / "password").string(),
                                              "--ca-out",        caFile().string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // Emplacing replaces any earlier ServiceProcess, so a test can start again after stop();
        // launcher carries the setpriv prefix in the tests that run the service as another user.
        service_.emplace(arguments, folder_ / "service.log", std::nullopt, launcher);
    }

    std::string url(const std::string& target) const { return service_->baseUrl() + target; }

    HttpReply listing(const std::string& refid) {
        RequestOptions credential;
        credential.authenticate = true;
        credential.user = kUser;
        credential.password = kPassword;
        return HttpsClient(caFile().string())
            .get(url("/dl/files?machineid=m-1&refid=" + refid), credential);
    }

    // eventually retries the check, so a test can wait for a line the service logs from one of its
    // threads; times asks for at least that many occurrences.
    bool logs(const std::string& part, std::size_t times = 1) const {
        return eventually([&] { return countOf(service_->log(), part) >= times; });
    }

    TempDir folder_;
    std::optional<ServiceProcess> service_;
};

TEST_F(ServiceDigestTest, AListingWaitingForDigestsHoldsNoRequestThread) {
    fs::create_directory(data() / "large");
    makeSparseFile(data() / "large" / "huge.bin", kLargeSize);
    writeFile(data() / "large" / "small.txt", "small");
    // Only one request thread: had the waiting listing kept it, the two requests below would queue
    // behind a gigabyte of digesting.
    start({"--threads", "1"});

    std::mutex mutex;
    std::vector<std::string> finished;
    HttpReply listed;
    // Joined however the test ends.
    std::jthread lister([&] {
        listed = listing("large");
        const std::lock_guard lock(mutex);
        finished.push_back("listing");
    });
    // The other requests go out only once the service reports the listing parked on the digests.
    ASSERT_TRUE(logs("listing of large waits for the digests of ")) << service_->log();

    HttpsClient other(caFile().string());
    const HttpReply root = other.get(url("/"));
    const HttpReply small = other.get(url("/dl/file/large/small.txt"));
    {
        const std::lock_guard lock(mutex);
        finished.push_back("others");
    }
    lister.join();

    // The others finished before the listing, so they were served while it waited.
    EXPECT_EQ(finished, (std::vector<std::string>{"others", "listing"}));
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(small.body, "small");
    ASSERT_EQ(listed.status, 200) << listed.body;
    // huge.bin comes first in name order, with its digests computed over its zeros.
    EXPECT_EQ(listed.body, R"({"fileset":[{"name":"huge.bin","url":"/dl/file/large/huge.bin",)"
                           R"("length":)" +
                               std::to_string(kLargeSize) + R"(,"md5":")" + digestOfZeros(EVP_md5(), kLargeSize) +
                               R"(","sha256":")" + digestOfZeros(EVP_sha256(), kLargeSize) +
                               R"("},)" + entryJson("large", "small.txt", "small") + "]}");
}

TEST_F(ServiceDigestTest, AListingStillWaitingAtTheTimeOutIsToldToComeBack) {
    fs::create_directory(data() / "large");
    // Two gigabytes against a one-second timeout: the digests cannot be ready in time.
    makeSparseFile(data() / "large" / "huge.bin", 2 * kLargeSize);
    start({"--timeout", "1"});

    const HttpReply busy = listing("large");
    EXPECT_EQ(busy.status, 503);
    EXPECT_NE(busy.body.find(R"("token":"SERVICE_BUSY")"), std::string::npos) << busy.body;
    EXPECT_EQ(busy.header("retry-after"), "10");

    // The digests go on after the busy answer; once the log reports them, the same listing
    // succeeds.
    ASSERT_TRUE(logs("digests of large/huge.bin computed"));
    const HttpReply later = listing("large");
    EXPECT_EQ(later.status, 200);
    EXPECT_NE(later.body.find(R"("length":)" + std::to_string(2 * kLargeSize) + R"(,"md5":")"),
              std::string::npos)
        << later.body;
}

TEST_F(ServiceDigestTest, ARestartListsFromTheCacheFileAndReadsOnlyWhatChanged) {
    writeFile(demo() / "a.bin", "alpha");
    writeFile(demo() / "b.bin", "beta");
    writeFile(demo() / "c.bin", "gamma");
    start();
    EXPECT_EQ(listing("demo").body, R"({"fileset":[)" + entryJson("demo", "a.bin", "alpha") + "," +
                                        entryJson("demo", "b.bin", "beta") + "," +
                                        entryJson("demo", "c.bin", "gamma") + "]}");
    const std::string firstLog = service_->log();
    // The first run digests each file exactly once.
    for (const std::string name : {"a.bin", "b.bin", "c.bin"}) {
        EXPECT_EQ(countOf(firstLog, "digests of demo/" + name + " computed"), 1U) << firstLog;
    }
    ASSERT_EQ(service_->stop(), 0);
    // The cache file is complete once the service has stopped: one entry per file.
    EXPECT_EQ(service::loadDigestCache(cacheFile()).size(), 3U);

    // "GAMMA" has the size of "gamma", so moving the time ten seconds is what marks c.bin changed
    // even within one clock tick.
    writeFile(demo() / "c.bin", "GAMMA");
    touchLater(demo() / "c.bin", 10);
    start();

    EXPECT_EQ(listing("demo").body, R"({"fileset":[)" + entryJson("demo", "a.bin", "alpha") + "," +
                                        entryJson("demo", "b.bin", "beta") + "," +
                                        entryJson("demo", "c.bin", "GAMMA") + "]}");
    const std::string secondLog = service_->log();
    EXPECT_EQ(countOf(secondLog, "digest cache: 3 entries loaded from " + cacheFile().string()), 1U)
        << secondLog;
    // Only c.bin is read again; a.bin and b.bin come from the cache file.
    EXPECT_EQ(countOf(secondLog, "digests of demo/a.bin computed"), 0U) << secondLog;
    EXPECT_EQ(countOf(secondLog, "digests of demo/b.bin computed"), 0U) << secondLog;
    EXPECT_EQ(countOf(secondLog, "digests of demo/c.bin computed"), 1U) << secondLog;
}

TEST_F(ServiceDigestTest, TheCacheFileGoesWhereItIsToldOrNowhere) {
    writeFile(demo() / "a.bin", "alpha");
    start({"--digest-cache", (folder_ / "elsewhere.cache").string()});
    EXPECT_EQ(listing("demo").status, 200);
    ASSERT_EQ(service_->stop(), 0);
    EXPECT_EQ(service::loadDigestCache(folder_ / "elsewhere.cache").size(), 1U);
    EXPECT_FALSE(fs::exists(cacheFile()));

    // "none" turns the cache off: no file, no log line about a cache, and a.bin is digested
    // afresh.
    start({"--digest-cache", "none"});
    EXPECT_EQ(listing("demo").status, 200);
    ASSERT_EQ(service_->stop(), 0);
    EXPECT_FALSE(fs::exists(cacheFile()));
    EXPECT_EQ(countOf(service_->log(), "digest cache"), 0U) << service_->log();
    EXPECT_EQ(countOf(service_->log(), "digests of demo/a.bin computed"), 1U) << service_->log();
}

TEST_F(ServiceDigestTest, AFileChangedOnDiskIsListedAnewBeforeTheNextListingAsks) {
    writeFile(demo() / "a.bin", "alpha");
    start();
    EXPECT_EQ(listing("demo").body, R"({"fileset":[)" + entryJson("demo", "a.bin", "alpha") + "]}");

    // No listing is asked after the rewrite: the service notices the change itself, digests the
    // file again and rebuilds the listing.
    writeFile(demo() / "a.bin", "alpha, written again");
    ASSERT_TRUE(logs("digests of demo/a.bin computed", 2)) << service_->log();
    ASSERT_TRUE(logs("listing of demo made", 2)) << service_->log();
    // The builds so far; the listing below must use the last one rather than make another.
    const std::size_t builds = countOf(service_->log(), "listing of demo made");

    EXPECT_EQ(listing("demo").body,
              R"({"fileset":[)" + entryJson("demo", "a.bin", "alpha, written again") + "]}");
    EXPECT_EQ(countOf(service_->log(), "listing of demo made"), builds) << service_->log();
}

TEST_F(ServiceDigestTest, NamesTheDownloaderCannotReadBackAreLeftOutOfTheListing) {
    writeFile(demo() / "tab\there.bin", "x");
    writeFile(demo() / "back\\slash.bin", "x");
    writeFile(demo() / "fine.bin", "fine");
    start();
    // Asked twice, the bad names stay out both times, and the log below reports each only once.
    for (int round = 0; round < 2; ++round) {
        const HttpReply reply = listing("demo");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"fileset":[)" + entryJson("demo", "fine.bin", "fine") + "]}");
    }
    const std::string log = service_->log();
    // The log shows each bad character as a hex escape whose backslash the JSON log doubles, hence
    // four backslashes in the literal.
    EXPECT_EQ(countOf(log, "tab\\\\x09here.bin: the name holds a control character"), 1U) << log;
    EXPECT_EQ(countOf(log, "back\\\\x5cslash.bin: the name holds a backslash"), 1U) << log;
}

// A second local user for the tests that need one: root runs them, the user is "nobody".
struct OtherUser {
    uid_t uid = 0;
    gid_t gid = 0;

    // setpriv sets real and effective uid and gid, drops supplementary groups, then runs the
    // command after "--".
    std::vector<std::string> launcher() const {
        return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                "--regid=" + std::to_string(gid), "--clear-groups", "--"};
    }
};

std::optional<OtherUser> otherUser() {
    const passwd* entry = ::getpwnam("nobody");
    // Starting a process as another user and giving files to it need root; without root, the
    // nobody user or setpriv the tests using this skip.
    if (::geteuid() != 0 || entry == nullptr || !fs::exists("/usr/bin/setpriv")) {
        return std::nullopt;
    }
    return OtherUser{entry->pw_uid, entry->pw_gid};
}

void chownAll(const fs::path& folder, const OtherUser& user) {
    // lchown changes symbolic links themselves, not their targets.
    ASSERT_EQ(::chown(folder.c_str(), user.uid, user.gid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), user.uid, user.gid), 0) << entry.path();
    }
}

// A cache that lists made-up digests for demo/a.bin under its current identity: believed, it
// would put them into the listing.
void writeForgedCache(const fs::path& cache, const fs::path& file) {
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    service::DigestTable table;
    // identityOf ties the entry to the file's current status, so a believing service takes these
    // digests as current; the strings have the lengths of MD5 and SHA-256 hex.
    table["demo/a.bin"] = {service::identityOf(status),
                           {std::string(32, 'f'), std::string(64, 'f')}};
    writeFile(cache, service::formatDigestCache(table));
}

// The service reads its digest cache only when it is a plain file of the service's own user
// that no one else may write; any other is reported and every file digested again.
TEST_F(ServiceDigestTest, ADigestCacheSomeoneElseCouldHaveWrittenIsNotBelieved) {
    const std::optional<OtherUser> other = otherUser();
    if (!other) {
        GTEST_SKIP() << "needs root, setpriv and the user nobody to own a file";
    }
    writeFile(demo() / "a.bin", "alpha");
    const std::string forged = std::string(32, 'f');
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* warning;  // nullptr: believed
    };
    const fs::path cache = cacheFile();
    // Only the first case, a 0600 file of the service's own user, is believed; each other must log
    // exactly one warning naming its reason.
    const Case cases[] = {
        {"the service's own, private", [&] { fs::permissions(cache, fs::perms(0600)); }, nullptr},
        {"another user's", [&] { ASSERT_EQ(::chown(cache.c_str(), other->uid, other->gid), 0); },
         "it belongs to user "},
        {"writable by its group", [&] { fs::permissions(cache, fs::perms(0620)); },
         "others may write it (mode 0620)"},
        {"writable by everyone", [&] { fs::permissions(cache, fs::perms(0666)); },
         "others may write it (mode 0666)"},
        {"a link to a private cache",
         [&] {
             // The cache path itself becomes the link, even though what it points to is private.
             fs::rename(cache, folder_ / "real.digests");
             fs::create_symlink(folder_ / "real.digests", cache);
         },
         "cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both paths are cleared each round, so nothing of the previous case remains.
        fs::remove(cache);
        fs::remove(folder_ / "real.digests");
        writeForgedCache(cache, demo() / "a.bin");
        c.prepare();
        start({"--digest-cache", cache.string()});
        const std::string body = listing("demo").body;
        if (c.warning == nullptr) {
            // Believed: the forged digest reaches the listing and a.bin is not read.
            EXPECT_NE(body.find(forged), std::string::npos) << body;
            EXPECT_EQ(countOf(service_->log(), "digests of demo/a.bin computed"), 0U);
        } else {
            // Not believed: the real digests are listed, computed anew.
            EXPECT_EQ(body, R"({"fileset":[)" + entryJson("demo", "a.bin", "alpha") + "]}");
            EXPECT_EQ(countOf(service_->log(), R"("level":"warning","message":"digest cache )"), 1U)
                << service_->log();
            EXPECT_EQ(countOf(service_->log(), c.warning), 1U) << service_->log();
        }
        ASSERT_EQ(service_->stop(), 0);
    }
}

// The service runs as its own user; root publishes. The publish neither rewrites the service's
// cache nor takes it over, so the service's next start still believes it and reads nothing.
TEST_F(ServiceDigestTest, APublishRunByRootLeavesTheServicesDigestCacheAlone) {
    const std::optional<OtherUser> serviceUser = otherUser();
    if (!serviceUser) {
        GTEST_SKIP() << "needs root, setpriv and the user nobody to run the service as";
    }
    writeFile(demo() / "a.bin", "alpha");
    writeFile(demo() / "b.bin", "beta");
    // The whole folder, data and cache location included, belongs to the service user.
    chownAll(folder_.path(), *serviceUser);
    const TempDir out;
    const auto publish = [&] {
        // The service program in publish mode, run as root, writing the tree into out from the
        // same data folder.
        return runProgram(serviceProgram(),
                          {"--publish", out.path().string(), "--data", data().string()},
                          out.path());
    };
    // Linking a data file into OUT changes its identity: the links are made before the service
    // digests, so that the later publish, which keeps them, changes none.
    ASSERT_EQ(publish().exitCode, 0);
    start({}, serviceUser->launcher());
    EXPECT_EQ(listing("demo").status, 200);
    ASSERT_EQ(service_->stop(), 0);
    struct stat before {};
    ASSERT_EQ(::stat(cacheFile().c_str(), &before), 0);
    // The cache written by the service run belongs to the service user.
    ASSERT_EQ(before.st_uid, serviceUser->uid);
    const std::string content = readFile(cacheFile());

    const ProgramResult published = publish();
    ASSERT_EQ(published.exitCode, 0) << published.standardOutput << published.standardError;
    // Root reads the cache too but refuses it for its owner, and says so once on standard error.
    EXPECT_EQ(
        countOf(published.standardError, "it belongs to user " + std::to_string(serviceUser->uid)),
        1U)
        << "root does not believe the service's file either: " << published.standardError;
    struct stat after {};
    ASSERT_EQ(::stat(cacheFile().c_str(), &after), 0);
    // Same inode, owner, mode and content: the publish neither replaced nor rewrote the cache.
    EXPECT_EQ(after.st_ino, before.st_ino) << "not replaced";
    EXPECT_EQ(after.st_uid, serviceUser->uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(readFile(cacheFile()), content);

    start({}, serviceUser->launcher());
    EXPECT_EQ(listing("demo").status, 200);
    const std::string log = service_->log();
    // The service believes its untouched cache: both entries load, nothing is computed and nothing
    // is warned about.
    EXPECT_EQ(countOf(log, "digest cache: 2 entries loaded"), 1U) << log;
    EXPECT_EQ(countOf(log, "computed"), 0U) << log;
    EXPECT_EQ(countOf(log, R"("level":"warning")"), 0U) << log;
}

}  // namespace
}  // namespace quorin::test
