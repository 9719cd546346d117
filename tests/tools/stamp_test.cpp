/*
 * Runs the stamp tool as its own process on the deployment probe and then runs the stamped copy,
 * which prints one key=value line per stamped value, to check what actually landed in the file.
 * The fixture snapshots the probe in SetUp and compares it again in TearDown, so every test,
 * including those where stamping is refused, also proves the input was left alone. Each test works
 * in its own temporary folder, which is also the working directory of every program it starts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {
namespace {

// Forty characters long; it is written to the password file and passed to the probe as its only
// argument, so the probe can report whether the stamped credential matches it.
const std::string kPassword = "A1w9U7h2G3p0R9y7B0o5F5g6A6q7K0q2L6i0H1b7";

// Runs the stamp tool on the test probe and reads back what the stamped copy finds in itself.
class StampTest : public testing::Test {
protected:
    // The password file is written here so any test can name it with --password-file; original_ is
    // what TearDown compares the probe against.
    void SetUp() override {
        writeFile(folder_ / "password", kPassword + "\n");
        original_ = readFile(DEPLOYMENT_PROBE_PATH);
    }
    void TearDown() override {
        // Runs after every test, so a test that only checks refusals still fails if stamping
        // touched its input.
        EXPECT_EQ(readFile(DEPLOYMENT_PROBE_PATH), original_) << "the input must never change";
    }

    // The input is always the unstamped probe and the output always stamped_; only the options
    // vary between calls.
    ProgramResult stamp(std::vector<std::string> options) {
        std::vector<std::string> arguments{DEPLOYMENT_PROBE_PATH, stamped_.string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return runProgram(STAMP_TOOL_PATH, arguments, folder_.path());
    }

    // Splits each output line at its first '='. A line with no '=' becomes both key and value,
    // because npos + 1 wraps to 0; a repeated key keeps its last value. A missing key makes
    // values.at() throw, which fails the test.
    std::map<std::string, std::string> probe(const std::filesystem::path& program) {
        const ProgramResult result = runProgram(program, {kPassword}, folder_.path());
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        std::map<std::string, std::string> values;
        std::istringstream lines(result.standardOutput);
        for (std::string line; std::getline(lines, line);) {
            const auto equals = line.find('=');
            values[line.substr(0, equals)] = line.substr(equals + 1);
        }
        return values;
    }

    TempDir folder_;
    // Initialised from folder_, so it must stay declared after folder_: members are built in
    // declaration order.
    std::filesystem::path stamped_ = folder_ / "stamped";
    std::string original_;
};

// Before stamping, the fields are present but empty, and the probe reports no credential at all
// rather than an empty one.
TEST_F(StampTest, UnstampedProgramHasEmptyValuesAndNoCredential) {
    const auto values = probe(DEPLOYMENT_PROBE_PATH);
    EXPECT_EQ(values.at("refid"), "");
    EXPECT_EQ(values.at("base-url"), "");
    EXPECT_EQ(values.at("own-host-marker"), "");
    EXPECT_EQ(values.at("credential"), "none");
}

TEST_F(StampTest, StampedCopyReadsEveryValueAndKeepsThePasswordOutOfTheOutput) {
    const ProgramResult result =
        stamp({"--refid", "AB12CD34EF56", "--base-url", "https://cloud.example.com:8443",
               "--user", "maker", "--password-file", (folder_ / "password").string(),
               "--own-host-marker", ".example.com", "--proxy-help-address",
               "https://help.example.com/proxy?lang=en"});
    ASSERT_EQ(result.exitCode, 0) << result.standardError;
    // The password reaches the tool only through its file and must not be echoed in what the tool
    // prints.
    EXPECT_EQ(result.standardOutput.find(kPassword), std::string::npos);
    // The stamped copy must keep the owner's execute bit, or the probe below could not be run.
    EXPECT_NE(std::filesystem::status(stamped_).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);

    const auto values = probe(stamped_);
    EXPECT_EQ(values.at("refid"), "AB12CD34EF56");
    EXPECT_EQ(values.at("base-url"), "https://cloud.example.com:8443");
    EXPECT_EQ(values.at("own-host-marker"), ".example.com");
    EXPECT_EQ(values.at("proxy-help-address"), "https://help.example.com/proxy?lang=en");
    EXPECT_EQ(values.at("credential-user"), "maker");
    EXPECT_EQ(values.at("password-matches"), "yes");
}

// The accepted maximum widths: a 32-character refid and a 64-character URL (8 for the scheme plus
// 56 hosts). The refusal test shows 33 and 65 are one too many. With no --user, the stamped
// credential is for the user admin.
TEST_F(StampTest, FullWidthValuesAndTheDefaultUser) {
    const std::string refid(32, 'R');
    const std::string url = "https://" + std::string(64 - 8, 'h');
    ASSERT_EQ(stamp({"--refid", refid, "--base-url", url, "--password-file",
                     (folder_ / "password").string()})
                  .exitCode,
              0);
    const auto values = probe(stamped_);
    EXPECT_EQ(values.at("refid"), refid);
    EXPECT_EQ(values.at("base-url"), url);
    EXPECT_EQ(values.at("credential-user"), "admin");
}

// Writing SHORT over LONGER-REFERENCE-ID without clearing the rest would read back as
// SHORTR-REFERENCE-ID; reading exactly SHORT shows the old tail was wiped.
TEST_F(StampTest, RestampingAStampedCopyReplacesTheWholeField) {
    ASSERT_EQ(stamp({"--refid", "LONGER-REFERENCE-ID"}).exitCode, 0);
    const std::filesystem::path again = folder_ / "again";
    ASSERT_EQ(runProgram(STAMP_TOOL_PATH, {stamped_.string(), again.string(), "--refid", "SHORT"},
                         folder_.path())
                  .exitCode,
              0);
    EXPECT_EQ(probe(again).at("refid"), "SHORT");
}

// Each refused option set must exit with status 2, say so under the tool's own prefix, and leave
// no output file behind.
TEST_F(StampTest, RefusesValuesThatDoNotFitTheirRoleAndWritesNothing) {
    writeFile(folder_ / "short-password", "abc\n");
    // The same length as kPassword, so it can only be refused for its characters and not for its
    // length.
    writeFile(folder_ / "bad-password", std::string(39, 'a') + "-\n");
    const std::vector<std::vector<std::string>> refused = {
        {"--refid", std::string(33, 'R')},
        {"--refid", "AB%CD"},
        {"--refid", "../escape"},
        {"--refid", ""},
        {"--base-url", "http://cloud.example.com"},
        {"--base-url", "https://cloud.example.com/"},
        {"--base-url", "https://cloud.example.com/path"},
        {"--base-url", "https://user@cloud.example.com"},
        {"--base-url", "https://"},
        {"--base-url", "https://host:99999"},
        {"--base-url", "https://" + std::string(57, 'h')},
        {"--user", "a:b"},
        {"--password-file", (folder_ / "short-password").string()},
        {"--password-file", (folder_ / "bad-password").string()},
        {"--own-host-marker", "example.com"},
        {"--proxy-help-address", "ftp://x"},
        {"--listing-key", "ed25519:short"},
        {"--listing-key", "rsa:AAAA"},
        {"--maker-name", "Zelto GmbH"},  // the Linux program has no version resource
        {"--maker-name", std::string(65, 'M')},
        {"--maker-name", "Zelto\tGmbH"},
        {"--maker-name", "Zelto \xC3"},
        {"--maker-name", ""},
        {"--no-such-option", "x"},
        {"--refid"},
    };
    for (const auto& options : refused) {
        const ProgramResult result = stamp(options);
        // front() and back() are the option and its value; for the lone --refid, which lacks a
        // value, both name the option.
        EXPECT_EQ(result.exitCode, 2) << options.front() << " " << options.back();
        EXPECT_NE(result.standardError.find("quorin-stamp: "), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(stamped_)) << options.front();
    }
}

// Input and output naming the same file is a usage error (2) that leaves the file as it was. A
// file without the expected fields fails later, with status 1, and again writes nothing.
TEST_F(StampTest, RefusesToOverwriteItsInputOrStampAForeignFile) {
    const std::filesystem::path copy = folder_ / "copy";
    std::filesystem::copy_file(DEPLOYMENT_PROBE_PATH, copy);
    const ProgramResult same =
        runProgram(STAMP_TOOL_PATH, {copy.string(), copy.string(), "--refid", "X"}, folder_.path());
    EXPECT_EQ(same.exitCode, 2);
    EXPECT_EQ(readFile(copy), original_);

    writeFile(folder_ / "foreign", "not a downloader");
    const ProgramResult foreign = runProgram(
        STAMP_TOOL_PATH, {(folder_ / "foreign").string(), stamped_.string(), "--refid", "X"},
        folder_.path());
    EXPECT_EQ(foreign.exitCode, 1);
    EXPECT_NE(foreign.standardError.find("no refid field found"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(stamped_));
}

// Installed, the tool stamps the template that came with it when no input is named; where no
// template lies beside it, it says where it looked.
TEST_F(StampTest, WithoutAnInputTheTemplateInstalledBesideTheToolIsStamped) {
    // The tool is copied into a bin folder so that it looks for its template relative to where it
    // sits, under the lib folder of the same prefix.
    const std::filesystem::path prefix = folder_ / "usr";
    std::filesystem::create_directories(prefix / "bin");
    std::filesystem::copy_file(STAMP_TOOL_PATH, prefix / "bin/quorin-stamp");
    const std::filesystem::path tool = prefix / "bin/quorin-stamp";

    // Given a single path, the tool takes it as the output. With no template installed, it must
    // name the exact path it looked at.
    const ProgramResult missing =
        runProgram(tool, {stamped_.string(), "--refid", "T1"}, folder_.path());
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.standardError.find("no downloader template at " +
                                         (prefix / "lib/quorin-stamp/bootstrap").string()),
              std::string::npos)
        << missing.standardError;
    EXPECT_FALSE(std::filesystem::exists(stamped_));

    std::filesystem::create_directories(prefix / "lib/quorin-stamp");
    std::filesystem::copy_file(DEPLOYMENT_PROBE_PATH, prefix / "lib/quorin-stamp/bootstrap");
    const ProgramResult result = runProgram(
        tool, {stamped_.string(), "--refid", "T1", "--base-url", "https://cloud.example"},
        folder_.path());
    ASSERT_EQ(result.exitCode, 0) << result.standardError;
    const auto values = probe(stamped_);
    EXPECT_EQ(values.at("refid"), "T1");
    EXPECT_EQ(values.at("base-url"), "https://cloud.example");
    // Stamping from the installed template must leave that template as it was.
    EXPECT_EQ(readFile(prefix / "lib/quorin-stamp/bootstrap"), original_);
}

// keygen writes a private key only its owner can read, never over an existing one, and a public
// key that stamps; stamping a new copy with another key replaces the old key (rotation).
TEST_F(StampTest, KeygenMakesAPairThatStampsAndAKeyRotatesByStampingANewCopy) {
    // Each call writes a private key at the named path and the public key beside it with .pub
    // added.
    const auto keygen = [this](const std::string& name) {
        return runProgram(STAMP_TOOL_PATH, {"keygen", "--out", (folder_ / name).string()},
                          folder_.path());
    };
    const ProgramResult first = keygen("maker");
    ASSERT_EQ(first.exitCode, 0) << first.standardError;
    const std::string publicKey = readFile(folder_ / "maker.pub");
    ASSERT_EQ(publicKey.substr(0, 8), "ed25519:");
    // The tool also prints the public key, exactly as the .pub file holds it, newline included.
    EXPECT_EQ(first.standardOutput.substr(0, publicKey.size()), publicKey);
    // Masking with perms::all compares every permission bit, so exactly owner read and write are
    // allowed.
    EXPECT_EQ(std::filesystem::status(folder_ / "maker").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_NE(readFile(folder_ / "maker").find("BEGIN PRIVATE KEY"), std::string::npos);

    const std::string before = readFile(folder_ / "maker");
    // A second keygen to the same name must fail with status 1 and leave the existing private key
    // byte for byte.
    const ProgramResult again = keygen("maker");
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.standardError.find("never replaced"), std::string::npos);
    EXPECT_EQ(readFile(folder_ / "maker"), before);

    ASSERT_EQ(stamp({"--refid", "R1", "--listing-key-file", (folder_ / "maker.pub").string()})
                  .exitCode,
              0);
    // The probe's value has no line end, while the .pub file ends with one.
    EXPECT_EQ(probe(stamped_).at("listing-key") + "\n", publicKey);

    ASSERT_EQ(keygen("next").exitCode, 0);
    const std::string nextKey = readFile(folder_ / "next.pub");
    const std::filesystem::path rotated = folder_ / "rotated";
    // Here the key is given inline, with the file's trailing newline cut off, and the input is the
    // already stamped copy.
    ASSERT_EQ(runProgram(STAMP_TOOL_PATH,
                         {stamped_.string(), rotated.string(), "--listing-key",
                          nextKey.substr(0, nextKey.size() - 1)},
                         folder_.path())
                  .exitCode,
              0);
    const auto values = probe(rotated);
    EXPECT_EQ(values.at("listing-key") + "\n", nextKey);
    // Fields not named when restamping keep the values the input already carried.
    EXPECT_EQ(values.at("refid"), "R1");
    EXPECT_EQ(probe(DEPLOYMENT_PROBE_PATH).at("listing-key"), "") << "unstamped: no key";
}

}  // namespace
}  // namespace quorin::test
