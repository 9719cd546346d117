// The listings the service answers, through FileSets on a real data folder: built once per
// change on a thread of their own, served from memory, kept while a new one is made, and signed.

#include "service/listing_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "service/file_sets.h"
#include "service/listing_json.h"
#include "service/listing_signer.h"
#include "service/unique_fd.h"
#include "tests/service/captured_stderr.h"
#include "tests/service/ed25519_key.h"
#include "tests/service/https_client.h"
#include "tests/test_util/eventually.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::service {
namespace {

namespace fs = std::filesystem;
using test::ed25519KeyPem;
using test::eventually;
using test::md5Hex;
using test::sha256Hex;
using test::writeFile;
using Status = ListingResult::Status;

// A rechecked set is looked at this often: a change nothing tells of shows within a moment.
constexpr std::chrono::milliseconds kQuickRecheck{20};

// The thread id lets a test tell an answer delivered by the build thread from one given inline on
// the caller's thread.
struct Answer {
    ListingResult result;
    std::thread::id thread;
};

// The answer to a listing request, and the thread it came on.
Answer listNow(FileSets& sets, const std::string& refid) {
    // The callback may run on another thread, so the caller blocks on the future until it fires;
    // capturing the promise by reference is sound because get() waits for the callback before the
    // promise goes away.
    std::promise<Answer> answered;
    auto answer = answered.get_future();
    sets.list(refid, [&answered](ListingResult result) {
        answered.set_value({std::move(result), std::this_thread::get_id()});
    });
    return answer.get();
}

std::string bodyOf(const Answer& answer) {
    // Yields an empty string for any answer that is not Listed or has no body, so predicates can
    // be run on every answer while waiting.
    return answer.result.status == Status::Listed && answer.result.body ? *answer.result.body
                                                                        : std::string();
}

// Whether a listing of `refid` whose body satisfies `wanted` comes within the test's patience.
bool listsEventually(FileSets& sets, const std::string& refid,
                     const std::function<bool(const std::string&)>& wanted) {
    return eventually([&] { return wanted(bodyOf(listNow(sets, refid))); });
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

FileEntry entryOf(const std::string& refid, const std::string& name, const std::string& content) {
    // The expected entry for a file: its name, the URL "/dl/file/<refid>/<name>", its length and
    // both digests. For example, entryOf("demo", "a", "alpha") has URL "/dl/file/demo/a" and
    // length 5.
    return {name, "/dl/file/" + refid + "/" + name, content.size(), md5Hex(content),
            sha256Hex(content)};
}

// Moves the file's modification time, so a rewrite is seen as one even within a clock tick.
void touchLater(const fs::path& file, int seconds) {
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(seconds));
}

FileSetsSettings rechecked(std::chrono::milliseconds interval) {
    // Only the recheck interval for sets without a watcher is changed; every other setting keeps
    // its default.
    FileSetsSettings settings;
    settings.listings.recheckUnwatched = interval;
    return settings;
}

// The facts of a signature document that tie it to a listing and a time.
struct SignatureFacts {
    std::string refid;
    std::int64_t issued = 0;
    std::int64_t expires = 0;
    std::string listingSha256;
};

SignatureFacts factsOf(const std::string& document) {
    // The four fields must appear adjacent and in this order, with a 64-digit lowercase hex
    // digest.
    static const std::regex pattern(
        R"re("refid":"([^"]*)","issued":(\d+),"expires":(\d+),"listing-sha256":"([0-9a-f]{64})")re");
    std::smatch match;
    if (!std::regex_search(document, match, pattern)) {
        // On a mismatch the failure is recorded and zeroed facts are returned, so the test goes on
        // and reports its other checks.
        ADD_FAILURE() << "not a signature document: " << document;
        return {};
    }
    return {match[1].str(), std::stoll(match[2].str()), std::stoll(match[3].str()), match[4].str()};
}

// Rewrites a few bytes of `path` in place, again and again, until stopped: its identity changes
// every clock tick, so no read of the whole file ever sees it stay the same.
std::jthread keepWriting(const fs::path& path) {
    return std::jthread([path](std::stop_token stop) {
        const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        // Offsets step by 4 KiB and wrap at 1 MiB, so round 256 writes at offset 0 again. Each
        // write lands inside the file the test makes, and the letter cycles through 'a' to 'z'.
        for (std::uint64_t round = 0; !stop.stop_requested(); ++round) {
            const char byte = static_cast<char>('a' + round % 26);
            ASSERT_EQ(::pwrite(fd.get(), &byte, 1, static_cast<off_t>(round * 4096 % (1 << 20))),
                      1);
        }
    });
}

class ListingCacheTest : public testing::Test {
  protected:
    // Each test gets a fresh temporary folder whose data directory holds the set "demo" with files
    // a ("alpha") and b ("beta"). The overrides file for the set sits next to its folder, not
    // inside it.
    ListingCacheTest() {
        fs::create_directories(demo());
        writeFile(demo() / "a", "alpha");
        writeFile(demo() / "b", "beta");
    }

    fs::path data() const { return folder_.path() / "data"; }
    fs::path demo() const { return data() / "demo"; }
    fs::path overrides() const { return data() / "demo.overrides.json"; }

    test::TempDir folder_;
};

TEST_F(ListingCacheTest, TheFirstRequestIsAnsweredWhenTheListingIsBuiltThenFromMemory) {
    // The empty second argument and default settings mean no signer, so listings come unsigned.
    FileSets sets(data(), "");

    const Answer first = listNow(sets, "demo");

    // The first answer has to wait for the build and so arrives from the build thread.
    EXPECT_NE(first.thread, std::this_thread::get_id());
    ASSERT_EQ(first.result.status, Status::Listed);
    EXPECT_EQ(*first.result.body,
              listingJson({entryOf("demo", "a", "alpha"), entryOf("demo", "b", "beta")}));
    EXPECT_EQ(first.result.signature, nullptr);
    for (int round = 0; round < 5; ++round) {
        const Answer again = listNow(sets, "demo");
        EXPECT_EQ(again.thread, std::this_thread::get_id());
        // Comparing the body pointers checks that later answers share the first answer's bytes.
        EXPECT_EQ(again.result.body, first.result.body);  // the very same bytes, not a copy
    }
    // Five more requests caused no rebuild, and each of the two files was digested once.
    EXPECT_EQ(sets.listings().builds(), 1U);
    EXPECT_EQ(sets.digests().computations(), 2U);
}

TEST_F(ListingCacheTest, ARequestOutOfPatienceIsNotReadyWhileTheBuildGoesOn) {
    FileSetsSettings settings;
    // With zero patience a request does not wait for the build, so the first answer is NotReady
    // and comes inline.
    settings.listings.patience = std::chrono::milliseconds(0);
    FileSets sets(data(), "", settings);

    const Answer early = listNow(sets, "demo");
    EXPECT_EQ(early.result.status, Status::NotReady);
    EXPECT_EQ(early.thread, std::this_thread::get_id());

    EXPECT_TRUE(listsEventually(
        sets, "demo", [](const std::string& body) { return contains(body, md5Hex("alpha")); }));
    // The NotReady answer did not start or restart a build; the one begun by the first request
    // completes.
    EXPECT_EQ(sets.listings().builds(), 1U);
}

TEST_F(ListingCacheTest, UnknownSetsAreNotKeptAndABadOverridesFileFailsTheListing) {
    FileSets sets(data(), "");
    // A missing folder, a parent reference and a path with a slash are all refused the same way.
    for (const std::string refid : {"missing", "..", "demo/."}) {
        EXPECT_EQ(listNow(sets, refid).result.status, Status::UnknownSet) << refid;
    }
    // Refused refids leave no cached entry behind.
    EXPECT_EQ(sets.listings().size(), 0U);

    // This overrides content makes the listing of demo fail, and the error travels inside the
    // result as an exception that can be rethrown.
    writeFile(overrides(), R"({"a": {"size": 1}})");
    const Answer failed = listNow(sets, "demo");
    ASSERT_EQ(failed.result.status, Status::Failed);
    EXPECT_THROW(std::rethrow_exception(failed.result.error), OverridesError);
}

TEST_F(ListingCacheTest, AChangeMakesANewListingAndTheOldOneIsServedUntilItIsComplete) {
    FileSets sets(data(), "");
    // A watcher follows the set, so the change below is noticed without a request.
    sets.keepDigestsCurrent();
    const Answer before = listNow(sets, "demo");
    ASSERT_EQ(before.result.status, Status::Listed);
    const test::CapturedStderr log;

    // Reading a gibibyte takes seconds. It comes whole, as writers bring files: under a name
    // that is not listed, then renamed.
    {
        const UniqueFd huge(
            ::open((demo() / ".huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(huge);
        // ftruncate makes a 1 GiB file without writing its bytes, yet reading it for digests still
        // takes time. The dot name keeps it out of listings until the rename.
        ASSERT_EQ(::ftruncate(huge.get(), off_t{1} << 30), 0);
    }
    fs::rename(demo() / ".huge.bin", demo() / "huge.bin");
    // The log line shows a new build has started and is waiting for the new file's digests.
    ASSERT_TRUE(eventually([&] {
        return log.count("listing of demo waits for the digests of 1 file(s)") > 0;
    })) << log.text();

    // While the new listing is incomplete, requests get the previous body at once, on the caller's
    // thread.
    const Answer meanwhile = listNow(sets, "demo");
    EXPECT_EQ(meanwhile.thread, std::this_thread::get_id());
    EXPECT_EQ(meanwhile.result.body, before.result.body);

    EXPECT_TRUE(listsEventually(sets, "demo", [](const std::string& body) {
        // The new listing has the large file with length 1073741824, which is 1 << 30, and still
        // lists a.
        return contains(
                   body,
                   R"("name":"huge.bin","url":"/dl/file/demo/huge.bin","length":1073741824)") &&
               contains(body, md5Hex("alpha"));
    }));
}

TEST_F(ListingCacheTest, AFileThatKeepsChangingIsLeftOutWithOneLogLineAndTheRestIsListed) {
    // A 16 MiB file, so a read of the whole file is slow enough for the writer to change it
    // meanwhile.
    writeFile(demo() / "busy.bin", std::string(16 << 20, 'x'));
    const test::CapturedStderr log;
    FileSets sets(data(), "", rechecked(kQuickRecheck));
    std::jthread writer = keepWriting(demo() / "busy.bin");

    const Answer first = listNow(sets, "demo");
    ASSERT_EQ(first.result.status, Status::Listed);
    // The changing file is left out while a and b are listed exactly as usual.
    EXPECT_EQ(*first.result.body,
              listingJson({entryOf("demo", "a", "alpha"), entryOf("demo", "b", "beta")}));
    // Each look at the set finds the file changed and builds again; the bytes stay the same.
    ASSERT_TRUE(eventually([&] {
        const Answer again = listNow(sets, "demo");
        EXPECT_EQ(again.result.body, first.result.body);
        // At least four builds show the set was found changed again and again, while the body
        // compared above stayed equal.
        return sets.listings().builds() >= 4;
    }));
    // Leaving the file out is logged once, however many builds skip it.
    EXPECT_EQ(log.count("not listed: demo/busy.bin: it keeps changing"), 1U) << log.text();
    EXPECT_TRUE(sets.digests().keepsChanging("demo/busy.bin"));
    EXPECT_EQ(log.count("digests of demo/busy.bin not computed"), 0U) << log.text();
    // A publish wants every file or none.
    EXPECT_THROW(sets.list("demo"), std::runtime_error);

    writer.request_stop();
    writer.join();
    // Once the writer has stopped, the file's final content is read, and its digest must show up
    // in a later listing.
    const std::string settled = test::readFile(demo() / "busy.bin");
    EXPECT_TRUE(listsEventually(sets, "demo", [&](const std::string& body) {
        return contains(body, R"("name":"busy.bin")") && contains(body, md5Hex(settled));
    }));
}

// With a watcher the set is looked at only every few minutes, so what changes comes from it;
// without one the quick recheck finds it.
struct Following {
    const char* name;
    bool watched;
};
// Each test below runs once with a watcher and once with only the quick recheck.
const Following kFollowings[] = {{"watched", true}, {"looked at", false}};

TEST_F(ListingCacheTest, ChangesOfTheOverridesFileMakeNewListings) {
    for (const Following& following : kFollowings) {
        SCOPED_TRACE(following.name);
        std::error_code ignored;
        // The previous round may have left the overrides file behind or removed it; the error_code
        // form does not throw when it is absent.
        fs::remove(overrides(), ignored);
        FileSets sets(data(), "", rechecked(kQuickRecheck));
        if (following.watched) {
            sets.keepDigestsCurrent();
        }
        ASSERT_TRUE(contains(bodyOf(listNow(sets, "demo")), md5Hex("alpha")));

        // The overridden md5 must show up in place of the real digest of a.
        writeFile(overrides(), R"({"a": {"md5": "00000000000000000000000000000000"}})");
        EXPECT_TRUE(listsEventually(sets, "demo", [](const std::string& body) {
            return contains(body, R"("md5":"00000000000000000000000000000000")");
        }));

        writeFile(overrides(), R"({"a": {"size": 1}})");
        // A bad overrides file turns a listed set into Failed, not into a stale listing.
        ASSERT_TRUE(
            eventually([&] { return listNow(sets, "demo").result.status == Status::Failed; }));
        EXPECT_THROW(std::rethrow_exception(listNow(sets, "demo").result.error), OverridesError);

        fs::remove(overrides());
        // With the overrides file gone, the real digest of a is back and the overridden one has
        // vanished.
        EXPECT_TRUE(listsEventually(sets, "demo", [](const std::string& body) {
            return contains(body, md5Hex("alpha")) && !contains(body, std::string(32, '0'));
        }));
    }
}

TEST_F(ListingCacheTest, ASetThatIsGoneIsForgottenUnasked) {
    for (const Following& following : kFollowings) {
        SCOPED_TRACE(following.name);
        // A second set, so forgetting one can be told from clearing every set.
        fs::create_directories(data() / "gone");
        writeFile(data() / "gone" / "g", "gamma");
        FileSets sets(data(), "", rechecked(kQuickRecheck));
        if (following.watched) {
            sets.keepDigestsCurrent();
        }
        ASSERT_EQ(listNow(sets, "gone").result.status, Status::Listed);
        ASSERT_EQ(listNow(sets, "demo").result.status, Status::Listed);
        EXPECT_EQ(sets.listings().size(), 2U);

        fs::remove_all(data() / "gone");

        // The cache drops the removed set without any request for it.
        EXPECT_TRUE(eventually([&] { return sets.listings().size() == 1; }));
        EXPECT_EQ(listNow(sets, "gone").result.status, Status::UnknownSet);
        EXPECT_EQ(listNow(sets, "demo").result.status, Status::Listed);
    }
}

TEST_F(ListingCacheTest, WithoutAWatcherAnUnchangedSetIsLookedAtButNotBuiltAgain) {
    FileSets sets(data(), "", rechecked(kQuickRecheck));
    ASSERT_TRUE(contains(bodyOf(listNow(sets, "demo")), md5Hex("alpha")));

    // Five rechecks without a second build show that looking at an unchanged set does not rebuild
    // it.
    ASSERT_TRUE(eventually([&] { return sets.listings().rechecks() >= 5; }));
    EXPECT_EQ(sets.listings().builds(), 1U);

    // One change, whole: written aside and renamed into place.
    writeFile(demo() / ".a.new", "ALPHA");
    // The rename makes the new content appear at once, so exactly one change is seen and one more
    // build follows.
    fs::rename(demo() / ".a.new", demo() / "a");
    EXPECT_TRUE(listsEventually(
        sets, "demo", [](const std::string& body) { return contains(body, md5Hex("ALPHA")); }));
    EXPECT_EQ(sets.listings().builds(), 2U);
}

class SignedListingTest : public ListingCacheTest {
  protected:
    FileSetsSettings signedBy(const ListingSigner& signer) const {
        FileSetsSettings settings = rechecked(kQuickRecheck);
        // The settings keep only a pointer to the signer, so the signer must outlive the FileSets;
        // each test declares it first.
        settings.listings.signer = &signer;
        return settings;
    }

    // One Ed25519 key in PEM form per test.
    const std::string key_ = ed25519KeyPem();
};

TEST_F(SignedListingTest, ASignatureMatchesItsListingAndKeepsItsTimeWhileTheBytesStay) {
    const ListingSigner signer = ListingSigner::fromPem(key_, std::chrono::hours(24));
    FileSets sets(data(), "", signedBy(signer));
    // Taken before the first request, so the issue time can be bounded from below.
    const std::int64_t asked = std::time(nullptr);

    const Answer first = listNow(sets, "demo");
    ASSERT_EQ(first.result.status, Status::Listed);
    ASSERT_NE(first.result.signature, nullptr);
    const SignatureFacts facts = factsOf(*first.result.signature);
    EXPECT_EQ(facts.refid, "demo");
    EXPECT_EQ(facts.listingSha256, sha256Hex(*first.result.body));
    EXPECT_GE(facts.issued, asked);
    EXPECT_LE(facts.issued, std::time(nullptr));
    // A 24-hour lifetime puts the expiry 86400 seconds after the issue time.
    EXPECT_EQ(facts.expires, facts.issued + 24 * 60 * 60);

    // A new build of the same bytes: the signature stays, time and all.
    touchLater(demo() / "a", 10);
    ASSERT_TRUE(eventually([&] { return sets.listings().builds() >= 2; }));
    const Answer same = listNow(sets, "demo");
    EXPECT_EQ(same.result.body, first.result.body);
    // Same bytes, so the earlier signature is kept unchanged, issue time included.
    EXPECT_EQ(*same.result.signature, *first.result.signature);

    writeFile(demo() / "a", "alpha, written again");
    ASSERT_TRUE(listsEventually(sets, "demo", [](const std::string& body) {
        return contains(body, md5Hex("alpha, written again"));
    }));
    const Answer changed = listNow(sets, "demo");
    const SignatureFacts changedFacts = factsOf(*changed.result.signature);
    // A new body gets a signature over its own digest, issued no earlier than the first one.
    EXPECT_EQ(changedFacts.listingSha256, sha256Hex(*changed.result.body));
    EXPECT_GE(changedFacts.issued, facts.issued);
}

TEST_F(SignedListingTest, SignaturesAreMadeAgainBeforeTheyExpire) {
    // A two-second lifetime forces renewals within the test's patience.
    const ListingSigner signer = ListingSigner::fromPem(key_, std::chrono::seconds(2));
    FileSets sets(data(), "", signedBy(signer));
    const Answer first = listNow(sets, "demo");
    ASSERT_EQ(first.result.status, Status::Listed);
    const std::int64_t firstIssued = factsOf(*first.result.signature).issued;

    std::int64_t lastIssued = firstIssued;
    int renewals = 0;
    ASSERT_TRUE(eventually([&] {
        const Answer now = listNow(sets, "demo");
        const std::int64_t asked = std::time(nullptr);
        const SignatureFacts facts = factsOf(*now.result.signature);
        EXPECT_EQ(now.result.body, first.result.body);
        EXPECT_EQ(facts.listingSha256, sha256Hex(*now.result.body));
        // Every answer seen carries a signature that has not yet expired.
        EXPECT_GT(facts.expires, asked);
        EXPECT_GE(facts.issued, lastIssued);
        // Counts answers whose issue time moved forward; two of them show repeated renewal.
        renewals += facts.issued > lastIssued ? 1 : 0;
        lastIssued = facts.issued;
        return renewals >= 2;
    }));
    // Renewing signatures never rebuilt the listing.
    EXPECT_EQ(sets.listings().builds(), 1U);
}

}  // namespace
}  // namespace quorin::service
