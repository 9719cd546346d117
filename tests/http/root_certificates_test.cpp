/*
 * Tests the root-certificate bundle. This covers the name textDigest and bundleFileName give a
 * list of PEM texts, and the file prepareCaBundle writes: the texts joined, plus the trusted-roots
 * file's text, if there is any. It checks the private folder the file goes in, either
 * XDG_RUNTIME_DIR/quorin when that is safe or a per-process "quorin-" folder in the temporary
 * folder, and how a folder others may have changed is refused or replaced. It also covers removal
 * of the process folders, and checks that the built-in list is well formed and matches its
 * generator. prepare() calls prepareCaBundle and then reads caBundlePath, so every check sees
 * where the last call put the bundle.
 */
#include "http/root_certificates.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <locale>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "http/root_certificates_data.h"
#include "platform/program_folder.h"
#include "support/storage_error.h"
#include "tests/test_util/env_override.h"
#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::common::cloud {
namespace {

namespace fs = std::filesystem;
using namespace root_certificates_detail;

// The PEM armour lines, each with its newline. The tests build certificate texts from them and
// check that every built-in text begins and ends with them.
const std::string kBegin = "-----BEGIN CERTIFICATE-----\n";
const std::string kEnd = "-----END CERTIFICATE-----\n";

// No separator is added: every text already ends in a newline, so this is exactly the content the
// bundle file should hold.
std::string joined(std::span<const std::string_view> texts) {
    std::string all;
    for (const std::string_view text : texts) {
        all += text;
    }
    return all;
}

// ---- the name --------------------------------------------------------------------------------

TEST(TextDigest, KnownValues) {
    // These values pin the digest, and with it every bundle name. The empty text gives 0, which
    // the next test's empty list relies on.
    const std::pair<std::string, std::uint32_t> cases[] = {
        {"", 0u},
        {"a", 2654435866u},
        {"0", 2654435817u},
        {"abc", 4216411921u},
        {"Hello, world!\n", 1619085826u},
        {"\xFF", 2654435768u},      // -1 widened, not 255
        {"\x80\x7F", 3449085951u},  // both ends of the signed range
    };
    for (const auto& [text, digest] : cases) {
        EXPECT_EQ(textDigest(text), digest) << '"' << text << '"';
    }
}

TEST(BundleFileName, PrefixAndDigestOfTheDigests) {
    EXPECT_EQ(kFileNamePrefix.size(), 32u);
    EXPECT_TRUE(std::all_of(kFileNamePrefix.begin(), kFileNamePrefix.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
    }));

    const std::string prefix(kFileNamePrefix);
    // An empty list digests the empty concatenation, which gives 0 by the first TextDigest case,
    // so the name is the prefix followed by "0".
    EXPECT_EQ(bundleFileName({}), prefix + "0");
    // Their digests, from the TextDigest table, are 2654435866 and 4216411921. Their decimals are
    // joined and digested again.
    const std::string_view texts[] = {"a", "abc"};
    // textDigest("2654435866" "4216411921")
    EXPECT_EQ(bundleFileName(texts), prefix + "2544828200");
}

// Decimals follow the global locale's digit grouping; nothing here sets one, but a program that
// does gets names of its own rather than a failure.
TEST(BundleFileName, DecimalsFollowTheGlobalLocalesGrouping) {
    // A numpunct facet that groups digits in threes with a comma, so a decimal of 2654435866
    // prints as "2,654,435,866".
    struct Thousands : std::numpunct<char> {
        char do_thousands_sep() const override { return ','; }
        std::string do_grouping() const override { return "\3"; }
    };
    // std::locale::global returns the locale it replaces. It is put back right after the name is
    // made, so later tests run in the previous locale.
    const std::locale previous =
        std::locale::global(std::locale(std::locale::classic(), new Thousands));
    const std::string_view texts[] = {"a", "abc"};
    const std::string name = bundleFileName(texts);
    std::locale::global(previous);
    // textDigest("2,654,435,866" "4,216,411,921")
    EXPECT_EQ(name, std::string(kFileNamePrefix) + "470,078,707");
}

// ---- the file --------------------------------------------------------------------------------

// Only this user may use it: a real folder of theirs, mode 0700.
::testing::AssertionResult isPrivateFolder(const fs::path& folder) {
    // lstat rather than stat is used, so a symbolic link fails the S_ISDIR check even when it
    // points at a private folder. The folder must belong to the effective user, and its permission
    // bits must be exactly 0700.
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
        return ::testing::AssertionFailure() << folder << " does not exist";
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & 0777) != 0700) {
        return ::testing::AssertionFailure() << folder << " has mode " << std::oct << status.st_mode
                                             << std::dec << " and uid " << status.st_uid;
    }
    return ::testing::AssertionSuccess();
}

// Sorted because directory_iterator gives no defined order, so the result can be compared with a
// fixed vector.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The name that was once the private folder's in the shared temporary folder; anyone can take it.
fs::path squattableName(const fs::path& temp) {
    // "quorin-" followed by the effective user id. This name is predictable, so any user of the
    // shared temporary folder can create it first.
    return temp / ("quorin-" + std::to_string(::geteuid()));
}

// Without XDG_RUNTIME_DIR: the process's own folder in the given temporary folder.
class CaBundleTest : public testing::Test {
protected:
    // Unsetting XDG_RUNTIME_DIR sends prepareCaBundle to the temporary folder. The trusted-roots
    // file is only named here, not created, so tests have no extra roots until they write one.
    CaBundleTest() {
        env_.unset("XDG_RUNTIME_DIR");
        source_.certificates = certificates_;
        source_.tempFolder = temp_.path();
        source_.extraRootsFile = files_ / "trusted-roots.pem";
    }

    // The path comes back as a string, so tests can compare it with earlier calls and pass it to
    // stat.
    std::string prepare() {
        prepareCaBundle(source_);
        return caBundlePath();
    }

    // The returned views point into extra, so the caller's string must outlive the vector.
    std::vector<std::string_view> textsWith(const std::string& extra) const {
        std::vector<std::string_view> texts(certificates_.begin(), certificates_.end());
        texts.push_back(extra);
        return texts;
    }

    test::EnvOverride env_;
    test::TempDir temp_;   // the temporary folder the private folder is made in
    test::TempDir files_;  // anything else
    // Views of string literals. A test that puts a view of a local string into slot 0 must keep
    // that string alive while the list is used, and must assign source_.certificates again so that
    // the source sees the edit.
    std::vector<std::string_view> certificates_ = {
        "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n",
        "-----BEGIN CERTIFICATE-----\nREVG\n-----END CERTIFICATE-----\n",
    };
    CaBundleSource source_;
};

TEST_F(CaBundleTest, WritesTheCertificatesInOrderIntoAFolderOfTheProcess) {
    const fs::path path = prepare();
    EXPECT_EQ(path.filename(), bundleFileName(certificates_));
    EXPECT_EQ(test::readFile(path), joined(certificates_));

    const fs::path folder = path.parent_path();
    EXPECT_EQ(folder.parent_path(), temp_.path());
    EXPECT_TRUE(folder.filename().string().starts_with("quorin-")) << folder;
    // The process folder must not take the predictable name that another user could have created
    // first.
    EXPECT_NE(folder, squattableName(temp_.path()));
    EXPECT_TRUE(isPrivateFolder(folder));
    // Only the bundle: the temporary name it was written under is gone.
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{path.filename().string()});
}

TEST_F(CaBundleTest, OneFolderForAllTransfersOfTheProcess) {
    // Five further calls return the same path. After a certificate changes, the new bundle goes
    // into the same folder, and the temporary folder still holds only that one folder.
    const fs::path first = prepare();
    for (int call = 0; call < 5; ++call) {
        EXPECT_EQ(prepare(), first.string());
    }
    const std::string changed = "-----BEGIN CERTIFICATE-----\nQUJE\n-----END CERTIFICATE-----\n";
    certificates_[0] = changed;
    source_.certificates = certificates_;
    const fs::path second = prepare();
    EXPECT_EQ(second.parent_path(), first.parent_path());
    EXPECT_EQ(namesIn(temp_.path()), std::vector<std::string>{first.parent_path().filename()});
}

TEST_F(CaBundleTest, SameListSameNameAndTheFileIsNotWrittenAgain) {
    const std::string path = prepare();
    // The inode is recorded so that a rewrite, including one done by renaming a new file into
    // place, would show up as a different inode.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    test::writeFile(path, "changed by hand");

    // An existing file under the expected name is used as it is: its hand-written content and its
    // inode both survive the second call.
    EXPECT_EQ(prepare(), path);
    EXPECT_EQ(test::readFile(path), "changed by hand");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// Changing "QUJD" to "QUJE" changes the list's digest, so the bundle gets a new name in the same
// folder.
TEST_F(CaBundleTest, OneCharacterChangedGivesANewFile) {
    const std::string first = prepare();
    const std::string changed = "-----BEGIN CERTIFICATE-----\nQUJE\n-----END CERTIFICATE-----\n";
    certificates_[0] = changed;
    source_.certificates = certificates_;
    const std::string second = prepare();
    EXPECT_NE(second, first);
    EXPECT_EQ(fs::path(second).parent_path(), fs::path(first).parent_path());
    EXPECT_EQ(test::readFile(second), joined(certificates_));
    EXPECT_TRUE(fs::exists(first)) << "nothing deletes an older bundle";
}

// Deleting the file does not change the name. The next call finds it missing and writes the same
// path again.
TEST_F(CaBundleTest, DeletedFileIsWrittenAgain) {
    const std::string path = prepare();
    fs::remove(path);
    EXPECT_EQ(prepare(), path);
    EXPECT_EQ(test::readFile(path), joined(certificates_));
}

TEST_F(CaBundleTest, TrustedRootsFileIsAppendedAndNamesItsOwnBundle) {
    const std::string plain = prepare();

    // Extra roots are appended after the list, and the name is the digest of the list plus the
    // file's text. So each different file content names its own bundle.
    const std::string extra = kBegin + "R0hJ\n" + kEnd;
    test::writeFile(source_.extraRootsFile, extra);
    const std::string withExtra = prepare();
    EXPECT_NE(withExtra, plain);
    EXPECT_EQ(fs::path(withExtra).filename(), bundleFileName(textsWith(extra)));
    EXPECT_EQ(test::readFile(withExtra), joined(certificates_) + extra);

    const std::string otherExtra = kBegin + "SktM\n" + kEnd;
    test::writeFile(source_.extraRootsFile, otherExtra);
    const std::string withOtherExtra = prepare();
    EXPECT_NE(withOtherExtra, withExtra);
    EXPECT_EQ(test::readFile(withOtherExtra), joined(certificates_) + otherExtra);

    // An empty file adds nothing, so it is the same bundle as none.
    test::writeFile(source_.extraRootsFile, "");
    EXPECT_EQ(prepare(), plain);
}

// The data pointers are equal, so the default source views the built-in list without copying it.
// An empty tempFolder leaves the choice of temporary folder to prepareCaBundle.
TEST_F(CaBundleTest, DefaultSourceIsTheBuiltInListAndTheProgramsTrustedRoots) {
    const CaBundleSource defaults = CaBundleSource::defaults();
    EXPECT_EQ(defaults.certificates.data(), builtInRootCertificates().data());
    EXPECT_EQ(defaults.certificates.size(), builtInRootCertificates().size());
    EXPECT_EQ(defaults.extraRootsFile, platform::programFolder() / "trusted-roots.pem");
    EXPECT_TRUE(defaults.tempFolder.empty());
}

// The built-in list's digests are worked out once; the name must still be the one its texts give,
// with or without trusted roots, and in a locale that groups digits.
TEST_F(CaBundleTest, TheBuiltInListIsNamedByItsTextsEveryTime) {
    source_.certificates = builtInRootCertificates();
    std::vector<std::string_view> texts(source_.certificates.begin(), source_.certificates.end());
    EXPECT_EQ(fs::path(prepare()).filename(), bundleFileName(texts));
    // The second call goes through the digests already worked out. It must still give the same
    // name as digesting the texts afresh.
    EXPECT_EQ(fs::path(prepare()).filename(), bundleFileName(texts));

    const std::string extra = kBegin + "R0hJ\n" + kEnd;
    test::writeFile(source_.extraRootsFile, extra);
    std::vector<std::string_view> withExtra = texts;
    withExtra.push_back(extra);
    EXPECT_EQ(fs::path(prepare()).filename(), bundleFileName(withExtra));

    struct Thousands : std::numpunct<char> {
        char do_thousands_sep() const override { return ','; }
        std::string do_grouping() const override { return "\3"; }
    };
    const std::locale previous =
        std::locale::global(std::locale(std::locale::classic(), new Thousands));
    // Both names are made under the grouping locale. The comma check shows that the grouping
    // really reached the name, so a name cached from the classic locale would not pass.
    const std::string grouped = fs::path(prepare()).filename();
    const std::string expected = bundleFileName(withExtra);
    std::locale::global(previous);
    EXPECT_EQ(grouped, expected);
    EXPECT_NE(grouped.find(','), std::string::npos);
}

TEST_F(CaBundleTest, WithoutASourceTheSystemsTemporaryFolderIsUsed) {
    env_.set("TMPDIR", temp_.path().string());
    // With no source, the defaults are used, and TMPDIR points the folder at temp_. Only the
    // beginning of the file is compared, because the program folder's trusted-roots.pem may add
    // text after the list.
    prepareCaBundle();
    const fs::path path = caBundlePath();
    EXPECT_EQ(path.parent_path().parent_path(), temp_.path());
    EXPECT_TRUE(isPrivateFolder(path.parent_path()));
    const std::string content = test::readFile(path);
    EXPECT_EQ(content.substr(0, joined(builtInRootCertificates()).size()),
              joined(builtInRootCertificates()));
}

TEST_F(CaBundleTest, TemporaryFolderThatIsNotAFolderIsAnErrorNamingIt) {
    test::writeFile(files_ / "file", "x");
    source_.tempFolder = files_ / "file";
    // ADD_FAILURE records a failure when no StorageError is thrown. The message must name the
    // folder and carry the system's reason.
    try {
        prepareCaBundle(source_);
        ADD_FAILURE() << "no error";
    } catch (const StorageError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Cannot make a private folder for the root certificates: cannot open the "
                  "temporary folder " +
                      (files_ / "file").string() + ": Not a directory");
    }
    // After the failure, caBundlePath is empty, so no path from a failed call is handed out.
    EXPECT_EQ(caBundlePath(), "");
}

// TMPDIR names the folder to use, but one that names nothing usable must not cost the user
// every transfer: /tmp serves as well, since the private folder is made safely anywhere.
TEST_F(CaBundleTest, AnUnusableTmpdirGivesWayToTmp) {
    test::writeFile(files_ / "file", "x");
    source_.tempFolder.clear();
    // A TMPDIR that is missing, and one that names a file, both fall back to /tmp.
    for (const fs::path& tmpdir : {files_ / "missing", files_ / "file"}) {
        SCOPED_TRACE(tmpdir);
        env_.set("TMPDIR", tmpdir.string());
        const fs::path path = prepare();
        EXPECT_EQ(path.parent_path().parent_path(), "/tmp");
        EXPECT_TRUE(isPrivateFolder(path.parent_path()));
        EXPECT_EQ(test::readFile(path).substr(0, joined(certificates_).size()),
                  joined(certificates_));
    }
    // The folders made in /tmp lie outside every TempDir, so they are removed here explicitly.
    removeProcessBundleFolders();
}

// The folder goes with the process that made it, bundles and all.
TEST_F(CaBundleTest, TheProcessFolderIsRemovedAtExit) {
    // The block runs in a child process, which must exit with 0, meaning that its bundle existed.
    // Its stderr must match "bundle <temp>/quorin-". Once it has exited, temp_ is empty, so the
    // child's folder went with it.
    EXPECT_EXIT(
        {
            prepareCaBundle(source_);
            std::fprintf(stderr, "bundle %s\n", caBundlePath().c_str());
            std::exit(fs::exists(caBundlePath()) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "bundle " + temp_.path().string() + "/quorin-");
    EXPECT_EQ(namesIn(temp_.path()), std::vector<std::string>{});

    // A forked child uses its parent's folder and leaves it alone.
    const fs::path mine = prepare();
    EXPECT_EXIT(
        {
            prepareCaBundle(source_);
            std::exit(caBundlePath() == mine.string() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_TRUE(fs::exists(mine));
}

TEST_F(CaBundleTest, RemovingTheProcessFoldersTakesTheirBundlesAlong) {
    const fs::path first = prepare();
    // Removal takes the folder with its bundle. The next prepare makes a new private folder and
    // writes the bundle into it.
    removeProcessBundleFolders();
    EXPECT_EQ(namesIn(temp_.path()), std::vector<std::string>{});

    const fs::path second = prepare();
    EXPECT_TRUE(isPrivateFolder(second.parent_path()));
    EXPECT_EQ(test::readFile(second), joined(certificates_));
}

// Only the folder made here goes: what has taken its place stays.
TEST_F(CaBundleTest, RemovingLeavesWhatTookTheFoldersPlace) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& theirs)> replace;
        bool needsRoot = false;
    };
    // Each case swaps the process folder for something that holds someone else's file: a link to
    // their folder, or their folder renamed into place and given to uid 12345.
    const std::vector<Case> cases = {
        {"a link to their folder",
         [](const fs::path& folder, const fs::path& theirs) {
             fs::remove_all(folder);
             fs::create_directory_symlink(theirs, folder);
         }},
        {"a folder of another user",
         [](const fs::path& folder, const fs::path& theirs) {
             fs::remove_all(folder);
             fs::rename(theirs, folder);
             ASSERT_EQ(::chown(folder.c_str(), 12345, 12345), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            continue;  // only root can make a folder that belongs to someone else
        }
        // A fresh temporary folder per case gives each case its own process folder, so one case's
        // swap cannot affect the next.
        test::TempDir temp;
        source_.tempFolder = temp.path();
        const fs::path folder = fs::path(prepare()).parent_path();
        const fs::path theirs = files_ / "theirs";
        fs::create_directory(theirs);
        test::writeFile(theirs / "their file", "theirs");
        c.replace(folder, theirs);

        removeProcessBundleFolders();

        // Their file must survive removeProcessBundleFolders. The test then clears both paths
        // itself.
        EXPECT_EQ(test::readFile(folder / "their file"), "theirs");
        fs::remove_all(folder);
        fs::remove_all(theirs);
    }
}

// Another user of the shared temporary folder may have taken the name the private folder once
// had. Whatever they put there is neither used nor in the way.
TEST_F(CaBundleTest, WhatOthersPutInTheTemporaryFolderIsNotInTheWay) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& squat, const fs::path& theirs)> plant;
        bool needsRoot = false;
    };
    // Writes "their" bundle under the exact name ours would have, so a bundle taken from the
    // squatted folder would show in the content check below.
    const auto theirBundle = [&](const fs::path& folder) {
        test::writeFile(folder / bundleFileName(certificates_), "their certificate authority");
    };
    const std::vector<Case> cases = {
        {"a link to their folder",
         [&](const fs::path& squat, const fs::path& theirs) {
             fs::create_directory(theirs);
             fs::permissions(theirs, fs::perms::owner_all);
             theirBundle(theirs);
             fs::create_directory_symlink(theirs, squat);
         }},
        {"a folder open to everyone",
         [&](const fs::path& squat, const fs::path&) {
             fs::create_directory(squat);
             fs::permissions(squat, fs::perms::all);
             theirBundle(squat);
         }},
        {"a file", [](const fs::path& squat, const fs::path&) { test::writeFile(squat, "x"); }},
        {"a private folder of another user",
         [&](const fs::path& squat, const fs::path&) {
             fs::create_directory(squat);
             fs::permissions(squat, fs::perms::owner_all);
             theirBundle(squat);
             ASSERT_EQ(::chown(squat.c_str(), 12345, 12345), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            continue;  // only root can make a folder that belongs to someone else
        }
        test::TempDir temp;
        // The squat is planted before the first prepare in a fresh temporary folder, so the choice
        // of folder has to get past it.
        const fs::path squat = squattableName(temp.path());
        c.plant(squat, files_ / "theirs");
        source_.tempFolder = temp.path();

        const fs::path path = prepare();

        EXPECT_EQ(path.parent_path().parent_path(), temp.path());
        // The bundle must be in a different, private folder under the same temporary folder, and
        // it must hold our texts, not theirs.
        EXPECT_NE(path.parent_path(), squat);
        EXPECT_TRUE(isPrivateFolder(path.parent_path()));
        EXPECT_EQ(test::readFile(path), joined(certificates_));
        fs::remove_all(files_ / "theirs");
    }
}

// The process's folder is trusted only while it is the very folder it made, closed to others.
TEST_F(CaBundleTest, AProcessFolderThatWasChangedIsReplaced) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> change;
        bool needsRoot = false;
    };
    // Each case breaks the process folder after the first prepare. The second prepare must notice
    // this and make a new private folder, not reuse it.
    const std::vector<Case> cases = {
        {"opened to the group",
         [](const fs::path& folder) { fs::permissions(folder, static_cast<fs::perms>(0770)); }},
        {"removed", [](const fs::path& folder) { fs::remove_all(folder); }},
        {"replaced by a link to a folder with another bundle",
         [&](const fs::path& folder) {
             const fs::path theirs = files_ / "theirs";
             fs::create_directory(theirs);
             fs::permissions(theirs, fs::perms::owner_all);
             test::writeFile(theirs / bundleFileName(certificates_), "their certificate authority");
             fs::remove_all(folder);
             fs::create_directory_symlink(theirs, folder);
         }},
        {"replaced by a folder of another user",
         [&](const fs::path& folder) {
             fs::remove_all(folder);
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::owner_all);
             test::writeFile(folder / bundleFileName(certificates_), "their certificate authority");
             ASSERT_EQ(::chown(folder.c_str(), 12345, 12345), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            continue;  // only root can make a folder that belongs to someone else
        }
        test::TempDir temp;
        source_.tempFolder = temp.path();
        const fs::path before = prepare();
        c.change(before.parent_path());

        const fs::path after = prepare();

        EXPECT_NE(after.parent_path(), before.parent_path());
        EXPECT_EQ(after.parent_path().parent_path(), temp.path());
        EXPECT_TRUE(isPrivateFolder(after.parent_path()));
        EXPECT_EQ(test::readFile(after), joined(certificates_));
        // The replacement folder is then used by later calls, and no new folder is made each time.
        EXPECT_EQ(prepare(), after.string()) << "the new folder is kept";
        fs::remove_all(files_ / "theirs");
    }
}

// ---- XDG_RUNTIME_DIR -------------------------------------------------------------------------

class RuntimeFolderTest : public CaBundleTest {
protected:
    RuntimeFolderTest() {
        // perm_options::replace sets the mode to exactly 0700, which is what the runtime folder
        // needs to count as safe.
        fs::permissions(runtime_.path(), fs::perms::owner_all, fs::perm_options::replace);
        env_.set("XDG_RUNTIME_DIR", runtime_.path().string());
    }
    test::TempDir runtime_;
};

TEST_F(RuntimeFolderTest, ASafeRuntimeFolderHoldsTheBundleAndNothingIsMadeInTemp) {
    const fs::path path = prepare();
    // In the runtime folder the private folder has the fixed name "quorin", not a per-process
    // name.
    EXPECT_EQ(path, runtime_ / "quorin" / bundleFileName(certificates_));
    EXPECT_TRUE(isPrivateFolder(runtime_ / "quorin"));
    EXPECT_EQ(test::readFile(path), joined(certificates_));
    EXPECT_EQ(prepare(), path.string());
    EXPECT_EQ(namesIn(temp_.path()), std::vector<std::string>{});
}

TEST_F(RuntimeFolderTest, AnUnsafeRuntimeFolderIsPassedOverForTheProcessFolder) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
        bool needsRoot = false;
    };
    const fs::path link = files_ / "runtime-link";
    // Each case spoils one part of the runtime setup. After that the bundle must land in a process
    // folder under the case's temporary folder.
    const std::vector<Case> cases = {
        {"a relative path", [&] { env_.set("XDG_RUNTIME_DIR", "relative/runtime"); }},
        {"a folder that does not exist",
         [&] { env_.set("XDG_RUNTIME_DIR", (files_ / "none").string()); }},
        {"a link to a safe folder",
         [&] {
             fs::create_directory_symlink(runtime_.path(), link);
             env_.set("XDG_RUNTIME_DIR", link.string());
         }},
        {"open to the group",
         [&] { fs::permissions(runtime_.path(), static_cast<fs::perms>(0770)); }},
        {"readable by others",
         [&] { fs::permissions(runtime_.path(), static_cast<fs::perms>(0704)); }},
        {"a link at the private folder's name",
         [&] { fs::create_directory_symlink(files_.path(), runtime_ / "quorin"); }},
        {"a private folder open to everyone",
         [&] {
             fs::create_directory(runtime_ / "quorin");
             fs::permissions(runtime_ / "quorin", fs::perms::all);
         }},
        {"owned by another user",
         [&] { ASSERT_EQ(::chown(runtime_.path().c_str(), 12345, 12345), 0); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            continue;  // only root can give a folder to someone else
        }
        c.spoil();
        test::TempDir temp;
        source_.tempFolder = temp.path();

        const fs::path path = prepare();

        EXPECT_EQ(path.parent_path().parent_path(), temp.path());
        EXPECT_TRUE(isPrivateFolder(path.parent_path()));
        EXPECT_EQ(test::readFile(path), joined(certificates_));

        // Back to a safe runtime folder for the next case.
        env_.set("XDG_RUNTIME_DIR", runtime_.path().string());
        ASSERT_EQ(::chown(runtime_.path().c_str(), ::geteuid(), ::getegid()), 0);
        fs::permissions(runtime_.path(), fs::perms::owner_all, fs::perm_options::replace);
        fs::remove_all(runtime_ / "quorin");
        fs::remove(link);
    }
}

// ---- the built-in list -----------------------------------------------------------------------

TEST(BuiltInRootCertificates, EveryTextIsOneWellFormedX509Certificate) {
    const auto certificates = builtInRootCertificates();
    // There must be more than 100 texts, each parsing as exactly one certificate. The set checks
    // at the end that no text appears twice.
    EXPECT_GT(certificates.size(), 100u);
    std::set<std::string_view> distinct;
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        const std::string_view text = certificates[i];
        distinct.insert(text);
        EXPECT_TRUE(text.starts_with(kBegin)) << i;
        EXPECT_TRUE(text.ends_with(kEnd)) << i;
        // Base64 lines of 64 characters, the last one possibly shorter.
        const std::string_view body =
            text.substr(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
        // Every body line must end in a newline. The ASSERT stops this certificate's checks at a
        // final line without one.
        std::size_t lineStart = 0;
        while (lineStart < body.size()) {
            const std::size_t lineEnd = body.find('\n', lineStart);
            ASSERT_NE(lineEnd, std::string_view::npos) << i;
            // The last line is the one whose newline is the body's final character. It may be up
            // to 64 characters long; every other line must be exactly 64.
            const bool last = lineEnd + 1 == body.size();
            EXPECT_TRUE(last ? lineEnd - lineStart <= 64 : lineEnd - lineStart == 64) << i;
            lineStart = lineEnd + 1;
        }

        // The first PEM read must give a certificate. A second read from the same BIO must give
        // nothing, so each text holds one certificate.
        const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
        const std::unique_ptr<X509, decltype(&X509_free)> certificate(
            PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
        EXPECT_NE(certificate, nullptr) << "certificate " << i << " does not parse";
        // One certificate per text.
        const std::unique_ptr<X509, decltype(&X509_free)> more(
            PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
        EXPECT_EQ(more, nullptr) << i;
    }
    EXPECT_EQ(distinct.size(), certificates.size());
}

// The committed list is what the generator makes of its own certificates, so a change by hand
// and a change of the generator both show up here, without depending on the installed bundle.
TEST(RootCertificatesGenerator, CheckModeAgreesWithTheCommittedFiles) {
    const fs::path python = QUORIN_PYTHON3;
    // QUORIN_PYTHON3 is empty when the build found no python3, and then the test is skipped, not
    // failed.
    if (python.empty()) {
        GTEST_SKIP() << "python3 was not found when the build was configured";
    }
    const fs::path script = fs::path(QUORIN_SOURCE_DIR) / "tools" / "generate_root_certificates.py";
    test::TempDir dir;
    const std::string bundle = joined(builtInRootCertificates());
    test::writeFile(dir / "bundle.pem", bundle);

    // --check on the joined built-in list must exit with 0, meaning that the committed files match
    // what it would generate.
    const auto current = test::runProgram(
        python, {script.string(), "--check", "--input", (dir / "bundle.pem").string()}, dir.path());
    EXPECT_EQ(current.exitCode, 0) << current.standardError;

    // One certificate fewer: the committed file is then out of date.
    const std::string shorter =
        bundle.substr(0, bundle.size() - builtInRootCertificates().back().size());
    test::writeFile(dir / "shorter.pem", shorter);
    const auto stale = test::runProgram(
        python, {script.string(), "--check", "--input", (dir / "shorter.pem").string()},
        dir.path());
    EXPECT_EQ(stale.exitCode, 1) << stale.standardError;

    // Generating writes exactly what --check compares with.
    const fs::path output = dir / "out";
    fs::create_directory(output);
    // A real run into an empty folder must write files equal, byte for byte, to the committed
    // ones, so --check and generation agree.
    const auto written =
        test::runProgram(python,
                         {script.string(), "--input", (dir / "bundle.pem").string(), "--output-dir",
                          output.string()},
                         dir.path());
    ASSERT_EQ(written.exitCode, 0) << written.standardError;
    for (const char* name : {"root_certificates_data.h", "root_certificates_data.cpp"}) {
        EXPECT_EQ(test::readFile(output / name),
                  test::readFile(fs::path(QUORIN_SOURCE_DIR) / "http" / name))
            << name;
    }
}

}  // namespace
}  // namespace quorin::common::cloud
