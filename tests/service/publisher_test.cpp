/*
 * Exercises the publisher, which turns the file sets of a data folder into a static tree: one
 * listing JSON per set under listings/ and the set's files under dl/file/<refid>/. Each test
 * builds a data folder inside a fresh temporary root, runs Publisher through the fixture's publish
 * helper, and checks the resulting tree, file modes and inode numbers. Listings are compared byte
 * for byte with what the service's own RequestHandler answers for the same data, so a published
 * tree and the live service say the same thing. Other tests cover republishing, copying across
 * file systems, symbolic links, overlapping folders, a bad overrides file and listing signatures.
 */
#include "service/publisher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "service/basic_auth.h"
#include "service/overrides.h"
#include "service/request_handler.h"
#include "service/url_text.h"
#include "tests/service/https_client.h"
#include "tests/test_util/base64_text.h"
#include "tests/test_util/small_file_system.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::service {
namespace {

namespace fs = std::filesystem;
using test::md5Hex;
using test::readFile;
using test::writeFile;

// One credential builds both the BasicAuth the handler checks and the Authorization header
// serviceListing sends, so the in-process request always authenticates.
const std::string kUser = "admin";
const std::string kPassword = "Hx6Ht5Ae6Iv7Up1Mb6Ep9Su8Zw8Xf7Kp2Rg8Rl7T";

// What the service itself answers on /dl/files for `refid`, through its request handler.
std::string serviceListing(const fs::path& data, const std::string& fileBaseUrl,
                           const std::string& refid) {
    FileSets sets(data, fileBaseUrl);
    const RequestHandler handler(sets, BasicAuth(kUser, kPassword));
    // A GET with the query the download client sends; 11 is Beast's form of HTTP/1.1.
    Request request(http::verb::get, "/dl/files?machineid=m-1&refid=" + refid, 11);
    request.set(http::field::authorization, "Basic " + test::base64(kUser + ":" + kPassword));
    // The answer may come from a digest thread once the files are digested.
    std::promise<Response> answer;
    // The callback captures the promise by reference; that is valid because get() below blocks
    // until set_value has run, on whichever thread answers.
    handler.handle(request, [&answer](Response response) { answer.set_value(std::move(response)); });
    const Response response = answer.get_future().get();
    // std::get throws if the handler answered with anything other than a text response, which
    // fails the test.
    const auto& text = std::get<TextResponse>(response);
    EXPECT_EQ(text.result_int(), 200U) << text.body();
    return text.body();
}

// Every path below `folder`, relative; folders end in "/", symbolic links show their target.
std::set<std::string> treeOf(const fs::path& folder) {
    std::set<std::string> items;
    // The iterator does not descend through directory symlinks by default, so a linked folder
    // shows up once with its target and its contents are not walked; the set makes comparisons
    // independent of iteration order.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string item = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink()) {
            item += " -> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            item += "/";
        }
        items.insert(item);
    }
    return items;
}

// name -> url of every entry of a listing body.
std::map<std::string, std::string> urlsOf(const std::string& listing) {
    // Relies on "name" coming directly before "url" in each entry object; the regex is static so
    // it is compiled once for all calls.
    static const std::regex entry(R"re(\{"name":"([^"]*)","url":"([^"]*)")re");
    std::map<std::string, std::string> urls;
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), entry);
         it != std::sregex_iterator(); ++it) {
        // A name listed twice keeps the url of its last entry.
        urls[(*it)[1].str()] = (*it)[2].str();
    }
    return urls;
}

struct stat statOf(const fs::path& path) {
    // lstat rather than stat: a symbolic link reports its own inode and mode, so tests can tell a
    // link apart from the file it points to.
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

class PublisherTest : public testing::Test {
  protected:
    fs::path data() const { return root_ / "data"; }
    fs::path out() const { return root_ / "out"; }
    fs::path set1() const { return data() / "SET1"; }
    // Where the tree is expected to hold one file of a set.
    fs::path published(const std::string& refid, const std::string& name) const {
        return out() / "dl/file" / refid / name;
    }
    std::string listing(const std::string& refid) const {
        return readFile(out() / "listings" / (refid + ".json"));
    }

    // A fresh FileSets on every call, so each run sees the data folder as it is now; an empty
    // folder means the default out() tree.
    PublishReport publish(const std::string& fileBaseUrl = "", fs::path folder = {}) {
        FileSets sets(data(), fileBaseUrl);
        return Publisher(sets, folder.empty() ? out() : folder).publish();
    }

    // Replaces a data file as a maker should: a new file renamed over the old one.
    void replaceFile(const fs::path& path, const std::string& content) {
        // Writing a sibling and renaming it over the old file gives the data file a new inode,
        // which is how the tests make the publisher see a change.
        writeFile(path.string() + ".new", content);
        fs::rename(path.string() + ".new", path);
    }

    // Removed with the fixture, so every test starts from an empty root holding data and out.
    test::TempDir root_;
};

TEST_F(PublisherTest, ListingsAreTheServicesAnswersAndFilesAreLinkedUnderTheirNames) {
    fs::create_directories(set1() / "subfolder");
    fs::create_directories(data() / "SET-2_b");
    writeFile(set1() / "setup.zip", "archive bytes");
    writeFile(set1() / "readme.txt", "read me");
    writeFile(set1() / "subfolder/not-listed", "x");
    writeFile(data() / "SET-2_b/only.bin", "only");
    writeFile(data() / "SET1.overrides.json",
              R"({"remote.zip": {"url": "https://mirror.example.com/remote.zip",
                  "length": 4, "md5": "0123456789abcdef0123456789abcdef"},
                  "readme.txt": {"md5": "00000000000000000000000000000000"}})");
    // A plain file beside the set folders is no set and must not be published.
    writeFile(data() / "not-a-set.txt", "x");

    // Both rounds publish into the same out(), so the second round also shows that a republish
    // with another base URL leaves the same tree while the listings follow the new base.
    for (const std::string base : {"", "https://cdn.example.com/zelto"}) {
        SCOPED_TRACE("file base URL \"" + base + "\"");
        const PublishReport report = publish(base);

        ASSERT_EQ(report.sets.size(), 2U);
        // Sets come in name order: "SET-2_b" sorts before "SET1" because '-' sorts before '1'.
        EXPECT_EQ(report.sets[0].refid, "SET-2_b");
        EXPECT_EQ(report.sets[1].refid, "SET1");
        // Only SET1's two local files count: remote.zip comes from the overrides and has no bytes
        // here, and 20 bytes is "archive bytes" (13) plus "read me" (7).
        EXPECT_EQ(report.sets[1].files(), 2U);
        EXPECT_EQ(report.sets[1].bytes, 20U);
        EXPECT_EQ(listing("SET1"), serviceListing(data(), base, "SET1"));
        EXPECT_EQ(listing("SET-2_b"), serviceListing(data(), base, "SET-2_b"));
        // A local entry gets the file base URL in front of its /dl/file path, so with the empty
        // base it is just the absolute path; an overridden url is listed as given.
        EXPECT_EQ(urlsOf(listing("SET1"))["setup.zip"], base + "/dl/file/SET1/setup.zip");
        EXPECT_EQ(urlsOf(listing("SET1"))["remote.zip"], "https://mirror.example.com/remote.zip");
        // No subfolder/, no remote.zip, no overrides file and no not-a-set.txt: the tree holds
        // only the listed local files and one listing per set.
        EXPECT_EQ(treeOf(out()),
                  (std::set<std::string>{"listings/", "listings/SET1.json", "listings/SET-2_b.json",
                                         "dl/", "dl/file/", "dl/file/SET1/",
                                         "dl/file/SET1/setup.zip", "dl/file/SET1/readme.txt",
                                         "dl/file/SET-2_b/", "dl/file/SET-2_b/only.bin"}));
    }
    // Same file system: the published files are the data files, no copies.
    EXPECT_EQ(statOf(published("SET1", "setup.zip")).st_ino, statOf(set1() / "setup.zip").st_ino);
    EXPECT_EQ(readFile(published("SET-2_b", "only.bin")), "only");
    // Listings are 0644 and folders 0755, readable by every user whatever the publisher's umask.
    EXPECT_EQ(statOf(out() / "listings/SET1.json").st_mode & 07777, 0644U);
    EXPECT_EQ(statOf(out() / "dl/file/SET1").st_mode & 07777, 0755U);
}

TEST_F(PublisherTest, ListedUrlsAreEscapedAndLeadToThePlainNames) {
    const struct {
        std::string name;
        std::string escaped;
    } names[] = {
        {"a b.bin", "a%20b.bin"},
        {"100%.txt", "100%25.txt"},
        {"#1 setup.zip", "%231%20setup.zip"},
        {"what?.txt", "what%3F.txt"},
        {"Grüße.zip", "Gr%C3%BC%C3%9Fe.zip"},
        {"日本.txt", "%E6%97%A5%E6%9C%AC.txt"},
        {"http.txt", "%68ttp.txt"},
        {"a+b&c=d;e'f(g)~h.bin", "a%2Bb%26c%3Dd%3Be%27f%28g%29~h.bin"},
    };
    // Each name goes into the set as a real file holding distinct content, so a wrong link would
    // show in readFile below.
    fs::create_directories(set1());
    for (const auto& row : names) {
        writeFile(set1() / row.name, "content of " + row.name);
    }
    publish();

    const auto urls = urlsOf(listing("SET1"));
    // Every file is listed; none is left out for the characters in its name.
    ASSERT_EQ(urls.size(), std::size(names));
    for (const auto& row : names) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(urls.count(row.name), 1U);
        const std::string& url = urls.at(row.name);
        // Escaping is per byte with upper-case hex: UTF-8 bytes, space, '%', '#', '?', '+', '&',
        // '=', ';', quote and parentheses are escaped, '~' and '.' are not, and even the first
        // letter of a name beginning with "http" is escaped.
        EXPECT_EQ(url, "/dl/file/SET1/" + row.escaped);
        // Decoding the url gives back the plain name, and the file published under that plain name
        // holds the content: escaping exists only in the listing, never in the tree.
        EXPECT_EQ(percentDecode(url, false), "/dl/file/SET1/" + row.name);
        EXPECT_EQ(readFile(published("SET1", row.name)), "content of " + row.name);
    }
}

TEST_F(PublisherTest, RepublishingReplacesChangedFilesAndRemovesWhatIsNoLongerPublished) {
    fs::create_directories(set1());
    fs::create_directories(data() / "OLD");
    writeFile(set1() / "keep.bin", "kept");
    writeFile(set1() / "change.bin", "first version");
    writeFile(set1() / "drop.bin", "dropped");
    writeFile(data() / "OLD/old.bin", "old");
    // The first publish builds the tree that the lines below then clutter.
    publish();
    // Left by an interrupted run, or by hand, in the folders the publisher owns...
    writeFile(out() / "listings/notes.txt", "x");
    // A name in the form of the publisher's own temporary files, as an interrupted copy would
    // leave behind.
    writeFile(published("SET1", ".quorin-publish-1-1"), "half a file");
    fs::create_directories(published("SET1", "stray"));
    writeFile(published("SET1", "stray/inside"), "x");
    // ... and beside them, where it never looks.
    writeFile(out() / "index.html", "maker's page");
    writeFile(out() / "dl/other.txt", "maker's file");

    replaceFile(set1() / "change.bin", "second, longer version");
    fs::remove(set1() / "drop.bin");
    writeFile(set1() / "new.bin", "new");
    fs::remove_all(data() / "OLD");
    const PublishReport report = publish();

    // Everything unexpected inside listings/ and dl/file/ is gone, and so are the OLD set's
    // listing and folder, while index.html and dl/other.txt outside those folders survive.
    EXPECT_EQ(
        treeOf(out()),
        (std::set<std::string>{"index.html", "listings/", "listings/SET1.json", "dl/",
                               "dl/other.txt", "dl/file/", "dl/file/SET1/", "dl/file/SET1/keep.bin",
                               "dl/file/SET1/change.bin", "dl/file/SET1/new.bin"}));
    EXPECT_EQ(readFile(published("SET1", "change.bin")), "second, longer version");
    // The replaced data file has a new inode and the published name now shares it, so the old link
    // was replaced rather than kept.
    EXPECT_EQ(statOf(published("SET1", "change.bin")).st_ino, statOf(set1() / "change.bin").st_ino);
    EXPECT_EQ(listing("SET1"), serviceListing(data(), "", "SET1"));
    EXPECT_EQ(readFile(out() / "index.html"), "maker's page");
    ASSERT_EQ(report.sets.size(), 1U);
    // kept 1 is keep.bin; linked 2 are change.bin, relinked to its new inode, and the new new.bin.
    EXPECT_EQ(report.sets[0].kept, 1U);
    EXPECT_EQ(report.sets[0].linked, 2U);
    // drop.bin, the leftover, stray/, notes.txt, OLD.json and dl/file/OLD/.
    EXPECT_EQ(report.removed, 6U);
}

TEST_F(PublisherTest, OnAnotherFileSystemFilesAreCopiedWithTheirTimesAndKeptWhenUnchanged) {
    // A small separate file system of 4 MiB, so no hard link can reach the data folder and the
    // publisher has to copy; the test is skipped where it cannot be mounted.
    const test::SmallFileSystem other(root_ / "other", 4 * 1024 * 1024);
    if (!other.mounted()) {
        GTEST_SKIP() << other.skipReason();
    }
    const fs::path target = other.folder() / "out";
    fs::create_directories(set1());
    writeFile(set1() / "a.bin", std::string(300000, 'a'));
    writeFile(set1() / "b.bin", "bee");
    ::umask(077);  // the copies are served: their modes must not follow the publisher's umask
    const PublishReport first = publish("", target);
    ::umask(022);

    ASSERT_EQ(first.sets.size(), 1U);
    EXPECT_EQ(first.sets[0].copied, 2U);
    for (const std::string name : {"a.bin", "b.bin"}) {
        const fs::path copy = target / "dl/file/SET1" / name;
        EXPECT_EQ(readFile(copy), readFile(set1() / name)) << name;
        EXPECT_EQ(statOf(copy).st_mode & 07777, 0644U) << name;
        // Copies keep the source's modification time down to the nanosecond, which is what the
        // next run compares to keep them.
        EXPECT_EQ(statOf(copy).st_mtim.tv_sec, statOf(set1() / name).st_mtim.tv_sec) << name;
        EXPECT_EQ(statOf(copy).st_mtim.tv_nsec, statOf(set1() / name).st_mtim.tv_nsec) << name;
    }
    EXPECT_EQ(statOf(target / "dl/file/SET1").st_mode & 07777, 0755U);
    EXPECT_EQ(readFile(target / "listings/SET1.json"), serviceListing(data(), "", "SET1"));

    const PublishReport unchanged = publish("", target);
    // Same size and same time: both copies are kept and nothing is copied again.
    EXPECT_EQ(unchanged.sets[0].kept, 2U);
    EXPECT_EQ(unchanged.sets[0].copied, 0U);

    // "BEE" has the size of "bee", so only the modification time, moved five seconds, tells the
    // publisher that b.bin changed.
    replaceFile(set1() / "b.bin", "BEE");  // same size, another time
    fs::last_write_time(set1() / "b.bin",
                        fs::last_write_time(set1() / "b.bin") + std::chrono::seconds(5));
    const PublishReport changed = publish("", target);
    EXPECT_EQ(changed.sets[0].kept, 1U);
    EXPECT_EQ(changed.sets[0].copied, 1U);
    EXPECT_EQ(readFile(target / "dl/file/SET1/b.bin"), "BEE");
}

TEST_F(PublisherTest, LinksInTheDataFolderAreFollowedOnlyInsideIt) {
    fs::create_directories(set1());
    writeFile(root_ / "secret.txt", "TOP SECRET");
    writeFile(set1() / "real.bin", "real");
    // leak.txt points outside the data folder, alias.bin at a file inside the set.
    fs::create_symlink(root_ / "secret.txt", set1() / "leak.txt");
    fs::create_symlink(set1() / "real.bin", set1() / "alias.bin");
    publish();

    // The link inside the data folder is published as a file; the one leading out is in neither
    // the tree nor the listing.
    EXPECT_EQ(treeOf(out() / "dl/file"),
              (std::set<std::string>{"SET1/", "SET1/real.bin", "SET1/alias.bin"}));
    EXPECT_EQ(readFile(published("SET1", "alias.bin")), "real");
    EXPECT_EQ(urlsOf(listing("SET1")).count("leak.txt"), 0U);
}

TEST_F(PublisherTest, LinksInTheTreeAreRefusedAndRemovedButNeverFollowed) {
    fs::create_directories(set1());
    writeFile(set1() / "a.bin", "a");
    // A folder outside the tree whose single file must survive every run below.
    const fs::path victim = root_ / "victim";
    fs::create_directories(victim);
    writeFile(victim / "precious", "keep me");
    // Each of the publisher's own folders is in turn made a directory symlink to victim before
    // publishing.
    const fs::path folders[] = {out() / "listings", out() / "dl", out() / "dl/file",
                                out() / "dl/file/SET1"};
    for (const fs::path& folder : folders) {
        SCOPED_TRACE(folder);
        // The tree is cleared each round, so only one folder at a time is a link.
        fs::remove_all(out());
        fs::create_directories(folder.parent_path());
        fs::create_directory_symlink(victim, folder);
        // Publishing must throw PublishError instead of writing through the link, and victim must
        // still hold just its one file.
        EXPECT_THROW(publish(), PublishError);
        EXPECT_EQ(treeOf(victim), std::set<std::string>{"precious"});
    }

    // Stale links where the publisher removes what it did not publish: gone, their targets not.
    fs::remove_all(out());
    publish();
    // Links where the publisher cleans up: OLD is no set, stale is no file of SET1, and OLD.json
    // is no listing of a set.
    fs::create_directory_symlink(victim, out() / "dl/file/OLD");
    fs::create_directory_symlink(victim, published("SET1", "stale"));
    fs::create_symlink(victim / "precious", out() / "listings/OLD.json");
    const PublishReport report = publish();
    // The three links are removed as links; victim and precious keep their contents.
    EXPECT_EQ(report.removed, 3U);
    EXPECT_EQ(treeOf(victim), std::set<std::string>{"precious"});
    EXPECT_EQ(readFile(victim / "precious"), "keep me");
    EXPECT_EQ(treeOf(out() / "dl/file"), (std::set<std::string>{"SET1/", "SET1/a.bin"}));
}

TEST_F(PublisherTest, TreeAndDataFolderMustNotLieInsideEachOther) {
    fs::create_directories(set1());
    writeFile(set1() / "a.bin", "a");
    // Every target overlaps the data folder: the folder itself, a folder inside it, a set folder,
    // the root that holds it, and the folder spelt with a trailing "." so the check has to compare
    // normalised paths.
    const fs::path targets[] = {data(), data() / "published", set1(), root_.path(), data() / "."};
    for (const fs::path& target : targets) {
        EXPECT_THROW(publish("", target), PublishError) << target;
    }
    // No refused run wrote anything into the data folder.
    EXPECT_EQ(treeOf(data()), (std::set<std::string>{"SET1/", "SET1/a.bin"}));
}

TEST_F(PublisherTest, ABadOverridesFileLeavesThePublishedTreeAsItWas) {
    fs::create_directories(set1());
    writeFile(set1() / "a.bin", "a");
    publish();
    const std::string before = listing("SET1");
    const std::set<std::string> tree = treeOf(out());

    // AAA sorts before SET1, so a publisher writing set by set would have published it before
    // reaching SET1's bad overrides.
    fs::create_directories(data() / "AAA");
    writeFile(data() / "AAA/new.bin", "new");
    // A length that is not a number makes SET1's overrides file invalid.
    writeFile(data() / "SET1.overrides.json", R"({"a.bin": {"length": "not a number"}})");
    EXPECT_THROW(publish(), OverridesError);

    // The tree and the old listing are exactly as before: nothing is written until all sets have
    // been read.
    EXPECT_EQ(treeOf(out()), tree);
    EXPECT_EQ(listing("SET1"), before);
}

// With a signer every listing gets its signature document beside it, over the listing's bytes
// as published; publishing without one takes the older signatures away rather than leaving
// ones that no longer match.
TEST_F(PublisherTest, ASignerPutsASignatureBesideEachListingAndNoSignerRemovesThem) {
    fs::create_directories(set1());
    writeFile(set1() / "setup.zip", "archive bytes");
    // The key lives in its own temporary folder, apart from data and out.
    test::TempDir keys;
    const fs::path keyFile = keys / "listing.key";
    {
        // A fresh Ed25519 key, written as unencrypted PEM: no cipher and no passphrase.
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr),
                  1);
        char* pem = nullptr;
        // BIO_get_mem_data points pem into the BIO's own buffer without a terminating NUL, so the
        // returned size bounds the copy; the buffer stays owned by bio.
        const long size = BIO_get_mem_data(bio.get(), &pem);
        writeFile(keyFile, std::string(pem, static_cast<std::size_t>(size)));
        // The key file is left readable and writable by its owner only.
        fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write);
    }
    const ListingSigner signer = ListingSigner::fromFile(keyFile);
    FileSets sets(data(), "");
    const fs::path signature = out() / "listings/SET1.json.sig";
    // The document signed at the time it states, which must be the time of publishing.
    const auto expectSignedNow = [&](const std::string& what) {
        // Floored to whole seconds because the document states its time in seconds; an unfloored
        // start could lie after an issue time truncated within the same second.
        const auto before =
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        Publisher(sets, out(), &signer).publish();
        const auto after = std::chrono::system_clock::now();
        const std::string document = readFile(signature);
        std::smatch issued;
        ASSERT_TRUE(std::regex_search(document, issued, std::regex(R"re("issued":([0-9]+))re")))
            << document;
        // The stated time, read back from the "issued" field as seconds since the epoch.
        const std::chrono::system_clock::time_point at{std::chrono::seconds(std::stoll(issued[1]))};
        EXPECT_GE(at, before) << what;
        EXPECT_LE(at, after) << what;
        // Rebuilding the document from the listing as it lies on disk and the stated time gives
        // the same text, so the signature covers exactly the published bytes.
        EXPECT_EQ(document, signer.document("SET1", listing("SET1"), at)) << what;
    };
    expectSignedNow("the first listing");
    // A changed file makes a new listing, which must get a new signature too.
    replaceFile(set1() / "setup.zip", "new archive bytes");
    expectSignedNow("the new listing");

    // The fixture's publish uses no signer.
    publish();
    EXPECT_FALSE(fs::exists(signature));
    EXPECT_TRUE(fs::exists(out() / "listings/SET1.json"));
}

}  // namespace
}  // namespace quorin::service
