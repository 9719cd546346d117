#include "http/root_certificates.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <locale>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "http/root_certificates_data.h"
#include "platform/program_folder.h"
#include "tests/test_util/env_override.h"
#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::common::cloud {
namespace {

namespace fs = std::filesystem;
using namespace root_certificates_detail;

const std::string kBegin = "-----BEGIN CERTIFICATE-----\n";
const std::string kEnd = "-----END CERTIFICATE-----\n";

std::string joined(std::span<const std::string_view> texts) {
    std::string all;
    for (const std::string_view text : texts) {
        all += text;
    }
    return all;
}

// ---- the name --------------------------------------------------------------------------------

TEST(TextDigest, KnownValues) {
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
    EXPECT_EQ(bundleFileName({}), prefix + "0");
    const std::string_view texts[] = {"a", "abc"};
    // textDigest("2654435866" "4216411921")
    EXPECT_EQ(bundleFileName(texts), prefix + "2544828200");
}

// Decimals follow the global locale's digit grouping; nothing here sets one, but a program that
// does gets names of its own rather than a failure.
TEST(BundleFileName, DecimalsFollowTheGlobalLocalesGrouping) {
    struct Thousands : std::numpunct<char> {
        char do_thousands_sep() const override { return ','; }
        std::string do_grouping() const override { return "\3"; }
    };
    const std::locale previous =
        std::locale::global(std::locale(std::locale::classic(), new Thousands));
    const std::string_view texts[] = {"a", "abc"};
    const std::string name = bundleFileName(texts);
    std::locale::global(previous);
    // textDigest("2,654,435,866" "4,216,411,921")
    EXPECT_EQ(name, std::string(kFileNamePrefix) + "470,078,707");
}

// ---- the file --------------------------------------------------------------------------------

class CaBundleTest : public testing::Test {
protected:
    CaBundleTest() {
        source_.certificates = certificates_;
        source_.tempFolder = dir_.path();
        source_.extraRootsFile = dir_ / "trusted-roots.pem";
    }

    fs::path privateFolder() const { return dir_ / ("quorin-" + std::to_string(::geteuid())); }

    std::string prepare() {
        prepareCaBundle(source_);
        return caBundlePath();
    }

    std::vector<std::string_view> textsWith(const std::string& extra) const {
        std::vector<std::string_view> texts(certificates_.begin(), certificates_.end());
        texts.push_back(extra);
        return texts;
    }

    test::TempDir dir_;
    std::vector<std::string_view> certificates_ = {
        "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n",
        "-----BEGIN CERTIFICATE-----\nREVG\n-----END CERTIFICATE-----\n",
    };
    CaBundleSource source_;
};

TEST_F(CaBundleTest, WritesTheCertificatesInOrderIntoAPrivateFolder) {
    const std::string path = prepare();
    EXPECT_EQ(fs::path(path), privateFolder() / bundleFileName(certificates_));
    EXPECT_EQ(test::readFile(path), joined(certificates_));

    struct stat status {};
    ASSERT_EQ(::lstat(privateFolder().c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(status.st_uid, ::geteuid());
    // Only the bundle: the temporary name it was written under is gone.
    const std::vector<fs::path> entries{fs::directory_iterator(privateFolder()),
                                        fs::directory_iterator()};
    EXPECT_EQ(entries, std::vector<fs::path>{fs::path(path)});
}

TEST_F(CaBundleTest, SameListSameNameAndTheFileIsNotWrittenAgain) {
    const std::string path = prepare();
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    test::writeFile(path, "changed by hand");

    EXPECT_EQ(prepare(), path);
    EXPECT_EQ(test::readFile(path), "changed by hand");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(CaBundleTest, OneCharacterChangedGivesANewFile) {
    const std::string first = prepare();
    const std::string changed = "-----BEGIN CERTIFICATE-----\nQUJE\n-----END CERTIFICATE-----\n";
    certificates_[0] = changed;
    source_.certificates = certificates_;
    const std::string second = prepare();
    EXPECT_NE(second, first);
    EXPECT_EQ(fs::path(second).parent_path(), privateFolder());
    EXPECT_EQ(test::readFile(second), joined(certificates_));
    EXPECT_TRUE(fs::exists(first)) << "nothing deletes an older bundle";
}

TEST_F(CaBundleTest, DeletedFileIsWrittenAgain) {
    const std::string path = prepare();
    fs::remove(path);
    EXPECT_EQ(prepare(), path);
    EXPECT_EQ(test::readFile(path), joined(certificates_));
}

TEST_F(CaBundleTest, TrustedRootsFileIsAppendedAndNamesItsOwnBundle) {
    const std::string plain = prepare();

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

TEST_F(CaBundleTest, DefaultSourceIsTheBuiltInListAndTheProgramsTrustedRoots) {
    const CaBundleSource defaults = CaBundleSource::defaults();
    EXPECT_EQ(defaults.certificates.data(), builtInRootCertificates().data());
    EXPECT_EQ(defaults.certificates.size(), builtInRootCertificates().size());
    EXPECT_EQ(defaults.extraRootsFile, platform::programFolder() / "trusted-roots.pem");
    EXPECT_TRUE(defaults.tempFolder.empty());
}

TEST_F(CaBundleTest, WithoutASourceTheSystemsTemporaryFolderIsUsed) {
    test::EnvOverride environment;
    environment.set("TMPDIR", dir_.path().string());
    prepareCaBundle();
    const fs::path path = caBundlePath();
    EXPECT_EQ(path.parent_path(), privateFolder());
    const std::string content = test::readFile(path);
    EXPECT_EQ(content.substr(0, joined(builtInRootCertificates()).size()),
              joined(builtInRootCertificates()));
}

// Another user of the shared temporary folder may have made the private folder's name first.
// Whatever they made is refused, and no path is left for the transport.
class HostileFolderTest : public CaBundleTest {
protected:
    void expectRefused(const std::string& what) {
        prepareCaBundle(source_);  // a good path first, to see it cleared
        ASSERT_FALSE(caBundlePath().empty());
        plant();
        EXPECT_THROW(prepareCaBundle(source_), fs::filesystem_error) << what;
        EXPECT_EQ(caBundlePath(), "") << what;
    }

    void replacePrivateFolder() { fs::remove_all(privateFolder()); }
    std::function<void()> plant;
};

TEST_F(HostileFolderTest, ALinkToSomeoneElsesFolder) {
    const fs::path theirs = dir_ / "theirs";
    plant = [&] {
        replacePrivateFolder();
        fs::create_directory(theirs);
        fs::permissions(theirs, fs::perms::owner_all);
        test::writeFile(theirs / bundleFileName(certificates_), "their certificate authority");
        fs::create_directory_symlink(theirs, privateFolder());
    };
    expectRefused("symbolic link");
    EXPECT_EQ(test::readFile(theirs / bundleFileName(certificates_)),
              "their certificate authority");
}

TEST_F(HostileFolderTest, AFolderOpenToEveryone) {
    plant = [&] { fs::permissions(privateFolder(), fs::perms::all); };
    expectRefused("mode 0777");
}

TEST_F(HostileFolderTest, AFolderOpenToTheGroup) {
    plant = [&] { fs::permissions(privateFolder(), static_cast<fs::perms>(0770)); };
    expectRefused("mode 0770");
}

TEST_F(HostileFolderTest, AFileInsteadOfAFolder) {
    plant = [&] {
        replacePrivateFolder();
        test::writeFile(privateFolder(), "not a folder");
    };
    expectRefused("regular file");
}

TEST_F(HostileFolderTest, AFolderOfAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can make a folder that belongs to someone else";
    }
    plant = [&] { ASSERT_EQ(::chown(privateFolder().c_str(), 12345, 12345), 0); };
    expectRefused("owned by uid 12345");
}

TEST_F(CaBundleTest, TemporaryFolderThatIsNotAFolderIsAnError) {
    test::writeFile(dir_ / "file", "x");
    source_.tempFolder = dir_ / "file";
    EXPECT_THROW(prepareCaBundle(source_), fs::filesystem_error);
    EXPECT_EQ(caBundlePath(), "");
}

// ---- the built-in list -----------------------------------------------------------------------

TEST(BuiltInRootCertificates, EveryTextIsOneWellFormedX509Certificate) {
    const auto certificates = builtInRootCertificates();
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
        std::size_t lineStart = 0;
        while (lineStart < body.size()) {
            const std::size_t lineEnd = body.find('\n', lineStart);
            ASSERT_NE(lineEnd, std::string_view::npos) << i;
            const bool last = lineEnd + 1 == body.size();
            EXPECT_TRUE(last ? lineEnd - lineStart <= 64 : lineEnd - lineStart == 64) << i;
            lineStart = lineEnd + 1;
        }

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
    if (python.empty()) {
        GTEST_SKIP() << "python3 was not found when the build was configured";
    }
    const fs::path script = fs::path(QUORIN_SOURCE_DIR) / "tools" / "generate_root_certificates.py";
    test::TempDir dir;
    const std::string bundle = joined(builtInRootCertificates());
    test::writeFile(dir / "bundle.pem", bundle);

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
