/*
 * Tests digestsOfFile and DigestStore. digestsOfFile reads an open descriptor into md5 and sha256
 * hex digests, and ends empty when its stop token fires. DigestStore computes those digests for
 * keys under a data folder. A caller registers with whenDone, giving keys, a deadline and a
 * callback that receives an outcome and a problem text. The store reads each file once however
 * many callers wait, ties the digests to the file identity seen when reading, and loads and saves
 * them through a cache file beside the folder.
 */
#include "service/digest_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "service/unique_fd.h"
#include "tests/service/captured_stderr.h"
#include "tests/service/https_client.h"
#include "tests/test_util/eventually.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::service {
namespace {

namespace fs = std::filesystem;
using test::md5Hex;
using test::sha256Hex;
using test::writeFile;
using Outcome = DigestStore::Outcome;
using Clock = DigestStore::Clock;

constexpr std::chrono::seconds kPatience{60};  // only a guard against a hang

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value; a failed
// stat is still reported.
FileIdentity identityOfPath(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return identityOf(status);
}

// Moves the file's modification time, so a rewrite is seen as one even within a clock tick.
void touchLater(const fs::path& file, int seconds) {
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(seconds));
}

void makeSparseFile(const fs::path& path, std::uint64_t size) {
    // ftruncate to the size gives a file of that length without writing its bytes, so reads return
    // zeros.
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
}

TEST(DigestsOfFile, MatchBothDigestsAcrossReadPieces) {
    const test::TempDir folder;
    writeFile(folder / "f", "abc");
    {
        const UniqueFd fd(::open((folder / "f").c_str(), O_RDONLY | O_CLOEXEC));
        const auto digests = digestsOfFile(fd.get());
        ASSERT_TRUE(digests.has_value());
        // The published test vectors of both algorithms.
        EXPECT_EQ(digests->md5, "900150983cd24fb0d6963f7d28e17f72");
        EXPECT_EQ(digests->sha256,
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
    // The sizes are empty, one byte, and 256 KiB with and without one byte more, each checked
    // against the test helpers' digests of the same bytes.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{256 * 1024},
                                   std::size_t{256 * 1024 + 1}, std::size_t{1000000}}) {
        std::string content(size, '\0');
        for (std::size_t index = 0; index < size; ++index) {
            // Adding index / 1000 shifts the pattern every thousand bytes, so the content does not
            // repeat with the 256-byte period of index * 7.
            content[index] = static_cast<char>(index * 7 + index / 1000);
        }
        writeFile(folder / "f", content);
        const UniqueFd fd(::open((folder / "f").c_str(), O_RDONLY | O_CLOEXEC));
        const auto digests = digestsOfFile(fd.get());
        ASSERT_TRUE(digests.has_value()) << size;
        EXPECT_EQ(digests->md5, md5Hex(content)) << size;
        EXPECT_EQ(digests->sha256, sha256Hex(content)) << size;
    }
}

TEST(DigestsOfFile, EndsEmptyWhenAskedToStop) {
    const test::TempDir folder;
    writeFile(folder / "f", "some bytes");
    const UniqueFd fd(::open((folder / "f").c_str(), O_RDONLY | O_CLOEXEC));
    std::stop_source stop;
    // The stop is requested before the call, so the result must be empty whatever the file holds.
    stop.request_stop();
    EXPECT_FALSE(digestsOfFile(fd.get(), stop.get_token()).has_value());
}

class DigestStoreTest : public testing::Test {
  protected:
    // folder_ is declared before data_, so it already exists when this initializer reads its path.
    // canonical gives a data path with no links in it.
    DigestStoreTest() : data_(fs::canonical(folder_.path()) / "data") {
        fs::create_directories(data_ / "set");
    }

    fs::path file(const std::string& key) const { return data_ / key; }
    // The cache file sits beside the data folder, not inside it.
    fs::path cacheFile() const { return data_.parent_path() / "data.digests"; }

    DigestStoreSettings withCache() const {
        DigestStoreSettings settings;
        settings.cacheFile = cacheFile();
        return settings;
    }

    // Waits for `keys` as a listing does; the outcome and the problem told with it.
    static std::pair<Outcome, std::string> await(DigestStore& store,
                                                 const std::vector<std::string>& keys,
                                                 Clock::time_point deadline = Clock::now() +
                                                                              kPatience) {
        // The callback holds only a shared pointer to the promise. If the store drops the callback
        // uncalled, the promise goes with it and get() throws broken_promise instead of blocking
        // forever.
        auto promise = std::make_shared<std::promise<std::pair<Outcome, std::string>>>();
        auto future = promise->get_future();
        store.whenDone(keys, deadline, [promise](Outcome outcome, const std::string& problem) {
            promise->set_value({outcome, problem});
        });
        return future.get();
    }

    test::TempDir folder_;
    const fs::path data_;
};

TEST_F(DigestStoreTest, ReadsAFileOnceForEveryoneAskingAndKeepsBothDigests) {
    const std::string content(4 * 1024 * 1024, 'z');
    writeFile(file("set/big"), content);
    DigestStore store(data_, {});

    // Eight threads ask for the same 4 MiB file at once. A single computation in total shows that
    // one read served them all.
    std::vector<Outcome> outcomes(8);
    std::vector<std::thread> askers;
    for (Outcome& outcome : outcomes) {
        askers.emplace_back([&] { outcome = await(store, {"set/big"}).first; });
    }
    for (std::thread& asker : askers) {
        asker.join();
    }

    for (const Outcome outcome : outcomes) {
        EXPECT_EQ(outcome, Outcome::Ready);
    }
    EXPECT_EQ(store.computations(), 1U);
    const auto digests = store.find("set/big", identityOfPath(file("set/big")));
    ASSERT_TRUE(digests.has_value());
    EXPECT_EQ(digests->md5, md5Hex(content));
    EXPECT_EQ(digests->sha256, sha256Hex(content));
}

TEST_F(DigestStoreTest, DigestsCountOnlyForTheIdentityTheyWereComputedFor) {
    writeFile(file("set/a"), "first content");
    DigestStore store(data_, {});
    ASSERT_EQ(await(store, {"set/a"}).first, Outcome::Ready);
    const FileIdentity before = identityOfPath(file("set/a"));

    // The new text has the same length, so only the later modification time from touchLater tells
    // the two identities apart.
    writeFile(file("set/a"), "FIRST CONTENT");  // the same size
    touchLater(file("set/a"), 10);
    const FileIdentity after = identityOfPath(file("set/a"));

    // Until the key is asked for again, the old digests still answer for the old identity. After
    // the new read they answer only for the new one.
    EXPECT_EQ(store.find("set/a", before)->md5, md5Hex("first content"));
    EXPECT_FALSE(store.find("set/a", after).has_value());
    ASSERT_EQ(await(store, {"set/a"}).first, Outcome::Ready);
    EXPECT_EQ(store.find("set/a", after)->md5, md5Hex("FIRST CONTENT"));
    EXPECT_FALSE(store.find("set/a", before).has_value());
    EXPECT_EQ(store.computations(), 2U);
}

TEST_F(DigestStoreTest, ARestartTakesTheDigestsFromTheCacheFile) {
    writeFile(file("set/a"), "alpha");
    writeFile(file("set/b"), "beta");
    {
        DigestStore first(data_, withCache());
        ASSERT_EQ(await(first, {"set/a", "set/b"}).first, Outcome::Ready);
        EXPECT_EQ(first.computations(), 2U);
    }
    // Checked only once the first store has been destroyed at the end of the block above.
    ASSERT_TRUE(fs::exists(cacheFile()));

    const test::CapturedStderr log;
    DigestStore second(data_, withCache());
    EXPECT_EQ(log.count("digest cache: 2 entries loaded from " + cacheFile().string()), 1U)
        << log.text();
    EXPECT_EQ(second.find("set/a", identityOfPath(file("set/a")))->md5, md5Hex("alpha"));
    EXPECT_EQ(second.find("set/b", identityOfPath(file("set/b")))->sha256, sha256Hex("beta"));
    ASSERT_EQ(await(second, {"set/a", "set/b"}).first, Outcome::Ready);
    // Zero computations: both keys were answered from the loaded entries without reading the
    // files.
    EXPECT_EQ(second.computations(), 0U);
}

TEST_F(DigestStoreTest, ACachedDigestOfAFileChangedMeanwhileIsNotUsed) {
    writeFile(file("set/a"), "first content");
    {
        DigestStore first(data_, withCache());
        ASSERT_EQ(await(first, {"set/a"}).first, Outcome::Ready);
    }
    writeFile(file("set/a"), "FIRST CONTENT");
    touchLater(file("set/a"), 10);

    DigestStore second(data_, withCache());
    // The loaded entry belongs to the old identity, so it is not served, and the file is read
    // once.
    EXPECT_FALSE(second.find("set/a", identityOfPath(file("set/a"))).has_value());
    ASSERT_EQ(await(second, {"set/a"}).first, Outcome::Ready);
    EXPECT_EQ(second.find("set/a", identityOfPath(file("set/a")))->md5, md5Hex("FIRST CONTENT"));
    EXPECT_EQ(second.computations(), 1U);
}

TEST_F(DigestStoreTest, ADamagedCacheFileIsIgnoredAndReplaced) {
    writeFile(file("set/a"), "alpha");
    writeFile(cacheFile(), "quorin-digest-cache 1\nnot a line of digests\n");
    {
        const test::CapturedStderr log;
        DigestStore store(data_, withCache());
        EXPECT_EQ(log.count("ignored: line 2 does not parse"), 1U) << log.text();
        EXPECT_EQ(store.size(), 0U);
        ASSERT_EQ(await(store, {"set/a"}).first, Outcome::Ready);
    }
    // Loaded after the store is destroyed. The damaged file must have been overwritten with the
    // fresh entry.
    const DigestTable saved = loadDigestCache(cacheFile());
    ASSERT_EQ(saved.count("set/a"), 1U);
    EXPECT_EQ(saved.at("set/a").identity, identityOfPath(file("set/a")));
    EXPECT_EQ(saved.at("set/a").digests.md5, md5Hex("alpha"));
}

TEST_F(DigestStoreTest, ChangesReachTheCacheFileWhileRunning) {
    writeFile(file("set/a"), "alpha");
    writeFile(file("set/b"), "beta");
    DigestStoreSettings settings = withCache();
    // A short save delay lets the file be written while the store keeps running; eventually polls
    // until both entries are there.
    settings.saveDelay = std::chrono::milliseconds(50);
    DigestStore store(data_, settings);
    ASSERT_EQ(await(store, {"set/a", "set/b"}).first, Outcome::Ready);
    EXPECT_TRUE(test::eventually([&] { return loadDigestCache(cacheFile()).size() == 2; }));
}

TEST_F(DigestStoreTest, AWaitEndsAtItsDeadlineAndTheDigestsStillCome) {
    writeFile(file("set/a"), "alpha");
    DigestStore store(data_, {});
    // A deadline of now ends the wait at once with TimedOut. The computation still finishes, as
    // waitUntilKnown then finds the digests.
    EXPECT_EQ(await(store, {"set/a"}, Clock::now()).first, Outcome::TimedOut);
    EXPECT_TRUE(
        store.waitUntilKnown("set/a", identityOfPath(file("set/a")), std::chrono::seconds(60)));
}

TEST_F(DigestStoreTest, AFileThatCannotBeOpenedFailsTheWait) {
    // A socket cannot be opened, whoever runs the test.
    const UniqueFd socketFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = file("set/socket").string();
    // sun_path must hold the path and its terminating zero, which the memcpy copies as well.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(socketFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    writeFile(file("set/a"), "alpha");
    const test::CapturedStderr log;
    DigestStore store(data_, {});

    const auto [outcome, problem] = await(store, {"set/a", "set/socket"});

    // One failing key makes the whole wait Failed, although set/a is an ordinary file.
    EXPECT_EQ(outcome, Outcome::Failed);
    EXPECT_FALSE(problem.empty());
    // The log line may come after the callback, so it is polled for. It names the key and the same
    // problem text the waiter received.
    EXPECT_TRUE(test::eventually([&] {
        return log.count("digests of set/socket not computed: " + problem) == 1;
    })) << log.text();
}

TEST_F(DigestStoreTest, AFileThatKeepsChangingEndsTheWaitWithoutDigestsOrFailure) {
    writeFile(file("set/busy"), std::string(16 << 20, 'x'));
    writeFile(file("set/a"), "alpha");
    const test::CapturedStderr log;
    DigestStore store(data_, {});
    {
        // Rewrites a byte in place again and again: every read of the whole file sees it change.
        const std::jthread writer([path = file("set/busy")](std::stop_token stop) {
            const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
            // Only the first 4096 bytes are written, one per round, until the jthread is stopped
            // and joined at the end of the block.
            for (std::uint64_t round = 0; fd && !stop.stop_requested(); ++round) {
                const char byte = static_cast<char>('a' + round % 26);
                ASSERT_EQ(::pwrite(fd.get(), &byte, 1, static_cast<off_t>(round % 4096)), 1);
            }
        });
        // The wait still ends Ready. The busy file is marked as changing and left without digests,
        // and nothing is logged as a failure.
        EXPECT_EQ(await(store, {"set/busy", "set/a"}).first, Outcome::Ready);
        EXPECT_TRUE(store.keepsChanging("set/busy"));
        EXPECT_FALSE(store.keepsChanging("set/a"));
        EXPECT_FALSE(store.find("set/busy", identityOfPath(file("set/busy"))).has_value());
        EXPECT_EQ(store.computations(), 4U);  // three reads of the busy file, one of the other
        EXPECT_EQ(log.count("not computed"), 0U) << log.text();
    }

    // With the writer stopped, the next read sees a steady file, clears the mark and yields
    // digests of its final content.
    ASSERT_EQ(await(store, {"set/busy"}).first, Outcome::Ready);
    EXPECT_FALSE(store.keepsChanging("set/busy"));
    const auto digests = store.find("set/busy", identityOfPath(file("set/busy")));
    ASSERT_TRUE(digests.has_value());
    EXPECT_EQ(digests->md5, md5Hex(test::readFile(file("set/busy"))));
}

TEST_F(DigestStoreTest, GoneFilesAndLinksLeadingOutEndTheWaitWithoutDigests) {
    writeFile(folder_ / "outside", "outside the data folder");
    fs::create_symlink(folder_ / "outside", file("set/link"));
    DigestStore store(data_, {});
    // Neither key is read: a missing file and a link to a file outside the data folder both end
    // the wait as Ready with nothing stored.
    EXPECT_EQ(await(store, {"set/missing", "set/link"}).first, Outcome::Ready);
    EXPECT_EQ(store.computations(), 0U);
    EXPECT_EQ(store.size(), 0U);
}

TEST_F(DigestStoreTest, ForgottenDigestsAreDropped) {
    writeFile(file("set/a"), "alpha");
    writeFile(file("set/b"), "beta");
    writeFile(file("set/c"), "gamma");
    DigestStore store(data_, {});
    ASSERT_EQ(await(store, {"set/a", "set/b", "set/c"}).first, Outcome::Ready);
    // keepOnly drops set/c, and forget then drops set/a, leaving set/b untouched.
    store.keepOnly({"set/a", "set/b"});
    EXPECT_EQ(store.size(), 2U);
    store.forget("set/a");
    EXPECT_EQ(store.size(), 1U);
    EXPECT_TRUE(store.find("set/b", identityOfPath(file("set/b"))).has_value());
}

TEST_F(DigestStoreTest, StoppingAbandonsTheReadAndDropsWaitersUncalled) {
    // Far more than can be read before stop() comes: the stop must cut the read short.
    makeSparseFile(file("set/huge"), 64ULL * 1024 * 1024 * 1024);
    writeFile(file("set/a"), "alpha");
    DigestStoreSettings settings;
    // With one thread, the read of set/huge occupies the only worker, so set/a is still queued
    // when stop() comes.
    settings.threads = 1;
    DigestStore store(data_, settings);
    auto held = std::make_shared<int>(0);
    std::atomic<bool> called{false};
    store.whenDone({"set/huge"}, Clock::time_point::max(), [](Outcome, const std::string&) {});
    store.whenDone({"set/a"}, Clock::time_point::max(),
                   [held, &called](Outcome, const std::string&) { called = true; });
    // Two owners of held: this test and the copy of the callback that the store keeps.
    ASSERT_EQ(held.use_count(), 2);

    store.stop();

    EXPECT_FALSE(called.load());
    // The count back at 1 shows the store released the uncalled callback. Zero computations shows
    // the read cut short was not counted.
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(store.computations(), 0U);
}

}  // namespace
}  // namespace quorin::service
