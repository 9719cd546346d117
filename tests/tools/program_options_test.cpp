// The command line every installed program shares: --help and --version answer on standard
// output and succeed, a wrong option is refused on standard error. And the listing key as the
// stamp tool prints it is the one the service says it signs with.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;

// name is what --version must print before the version; command is the argv prefix, which starts
// with an interpreter for the script.
struct InstalledProgram {
    std::string name;  // as --version names it
    std::vector<std::string> command;
};

const std::vector<InstalledProgram>& installedPrograms() {
    static const std::vector<InstalledProgram> programs{
        {"quorin-bootstrap", {BOOTSTRAP_PATH}},
        {"quorin-stamp", {STAMP_TOOL_PATH}},
        {"quorin-cloud-service", {QUORIN_CLOUD_SERVICE_PATH}},
        {"quorin-builtin-roots", {"/usr/bin/python3", ROOTS_GENERATOR_PATH}},
    };
    return programs;
}

// Splits the command into program and leading arguments, then appends the one option; for example
// {python3, script} with --help runs python3 with the arguments script and --help.
ProgramResult run(const InstalledProgram& program, const std::string& argument,
                  const fs::path& folder) {
    std::vector<std::string> arguments(program.command.begin() + 1, program.command.end());
    arguments.push_back(argument);
    return runProgram(program.command.front(), arguments, folder);
}

TEST(ProgramOptionsTest, HelpAndVersionGoToStandardOutputAndSucceed) {
    // Every program runs in this empty folder, so the last check can tell whether any of them
    // wrote a file.
    const TempDir folder;
    for (const InstalledProgram& program : installedPrograms()) {
        SCOPED_TRACE(program.name);
        const ProgramResult help = run(program, "--help", folder.path());
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_EQ(help.standardError, "");
        // Without the multiline flag, ^ matches only at the start of the text, so the usage line
        // must come first, with either case of U.
        EXPECT_TRUE(std::regex_search(help.standardOutput, std::regex("^[Uu]sage: ")))
            << help.standardOutput;
        EXPECT_NE(help.standardOutput.find("--version"), std::string::npos) << help.standardOutput;

        const ProgramResult version = run(program, "--version", folder.path());
        EXPECT_EQ(version.exitCode, 0);
        EXPECT_EQ(version.standardError, "");
        // Exactly the name, one space, the build's QUORIN_VERSION and one line end, with nothing
        // before or after.
        EXPECT_EQ(version.standardOutput, program.name + " " + QUORIN_VERSION + "\n");
    }
    EXPECT_TRUE(fs::is_empty(folder.path())) << "asking for help must leave nothing behind";
}

TEST(ProgramOptionsTest, AWrongOptionIsAUsageErrorOnStandardError) {
    const TempDir folder;
    for (const InstalledProgram& program : installedPrograms()) {
        SCOPED_TRACE(program.name);
        const ProgramResult wrong = run(program, "--no-such-option", folder.path());
        // Exit status 2 is the usage-error status all of these programs must share, and the
        // message must name the option that was refused.
        EXPECT_EQ(wrong.exitCode, 2);
        EXPECT_EQ(wrong.standardOutput, "");
        EXPECT_NE(wrong.standardError.find("--no-such-option"), std::string::npos)
            << wrong.standardError;
    }
}

// Returns capture group 1 of the first match, or an empty string when nothing matches, which
// callers then assert against.
std::string firstMatch(const std::string& text, const std::string& pattern) {
    std::smatch match;
    return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : std::string();
}

// A maker compares the service's log with what keygen printed, and with what stamping printed:
// all three name the same key in both forms, and so does the signature downloaders receive.
TEST(ProgramOptionsTest, TheServiceLogsTheKeyAsTheStampToolPrintsIt) {
    const TempDir folder;
    // The stamp step reads folder/maker.pub and the service reads folder/maker, so this one --out
    // must produce both files.
    const ProgramResult keygen =
        runProgram(STAMP_TOOL_PATH, {"keygen", "--out", (folder / "maker").string()},
                   folder.path());
    ASSERT_EQ(keygen.exitCode, 0) << keygen.standardError;
    // The public key must be the whole first line of the output; the key id is 16 lowercase hex
    // digits on a later line of its own.
    const std::string publicKey = firstMatch(keygen.standardOutput, "^(ed25519:[A-Za-z0-9+/=]+)\n");
    const std::string keyId = firstMatch(keygen.standardOutput, "\nkey id: +([0-9a-f]{16})\n");
    ASSERT_FALSE(publicKey.empty()) << keygen.standardOutput;
    ASSERT_FALSE(keyId.empty()) << keygen.standardOutput;

    // The expected line carries both forms of the key, as in "stamped listing-key: ed25519:...
    // (key id" followed by the 16 hex digits and a closing parenthesis.
    const ProgramResult stamped = runProgram(
        STAMP_TOOL_PATH,
        {BOOTSTRAP_PATH, (folder / "copy").string(), "--listing-key-file",
         (folder / "maker.pub").string()},
        folder.path());
    ASSERT_EQ(stamped.exitCode, 0) << stamped.standardError;
    EXPECT_NE(stamped.standardOutput.find("stamped listing-key: " + publicKey + " (key id " +
                                          keyId + ")\n"),
              std::string::npos)
        << stamped.standardOutput;

    // One data set, SET1, holding one file, so publishing yields listings/SET1.json.sig in the
    // tree.
    fs::create_directories(folder / "data/SET1");
    writeFile(folder / "data/SET1/readme.txt", "read me");
    const ProgramResult published = runProgram(
        QUORIN_CLOUD_SERVICE_PATH,
        {"--publish", (folder / "tree").string(), "--data", (folder / "data").string(),
         "--signing-key", (folder / "maker").string()},
        folder.path());
    ASSERT_EQ(published.exitCode, 0) << published.standardError;
    // The service reports its key on standard error, not on standard output.
    EXPECT_NE(published.standardError.find("signed with key id " + keyId + ", public key " +
                                           publicKey + ","),
              std::string::npos)
        << published.standardError;
    // The signature file is read as raw text, and its keyid value must be keygen's key id.
    EXPECT_EQ(firstMatch(readFile(folder / "tree/listings/SET1.json.sig"),
                         "\"keyid\":\"([0-9a-f]+)\""),
              keyId);
}

}  // namespace
}  // namespace quorin::test
