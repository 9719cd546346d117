// Signing the stamped Windows program, on a small Windows program built for the test (the
// downloader's own signing runs in stamp_signing_exe_test.cpp): osslsigncode's signature
// verifies, a failed signing leaves nothing behind and says why, and a signed input loses its
// signature in the copy.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"
#include "tests/tools/code_signing_files.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;

// The stamp tool's warning when its input already carries a signature; tests compare it with
// standard error as a whole.
const std::string kRemovedLine =
    "quorin-stamp: removed the input's Authenticode signature from the copy, as stamping would "
    "break it\n";

// work_ is the stamp tool's working folder and holds intermediate inputs; out_ receives only the
// outputs under test, so listing it shows exactly what a run wrote.
class StampSigningTest : public testing::Test {
protected:
    // changes defaults to none; only the no-osslsigncode case passes a PATH override.
    ProgramResult stampTool(const fs::path& input, const fs::path& output,
                            const std::vector<std::string>& options,
                            const EnvironmentChanges& changes = {}) {
        std::vector<std::string> arguments{input.string(), output.string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return runProgram(STAMP_TOOL_PATH, arguments, work_.path(), changes);
    }

    // Signs with the PKCS#12 file and the right password file; in the first test, form[1] is
    // therefore the .p12 path the tool reports.
    std::vector<std::string> withPkcs12() const {
        return {"--sign-pkcs12", certificate_.pkcs12().string(), "--sign-password-file",
                certificate_.passwordFile().string()};
    }

    // Signs the test's program into `signedProgram` and checks that it verifies.
    void makeSigned(const fs::path& signedProgram) {
        const ProgramResult result =
            stampTool(TINY_WINDOWS_PROGRAM_PATH, signedProgram, withPkcs12());
        // An ASSERT here returns only from this helper on failure, not from the calling test.
        ASSERT_EQ(result.exitCode, 0) << result.standardError;
        ASSERT_EQ(verifySignature(signedProgram, certificate_.caFile()).exitCode, 0);
    }

    const CodeSigningFiles certificate_;
    TempDir work_;
    TempDir out_;  // outputs only: a failed run must leave it empty
};

// Directory order is unspecified; callers compare against zero or one name, where order does not
// matter.
std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The checksum osslsigncode finds in the header, and the one it computes, must agree.
void expectChecksumHolds(const std::string& verifyOutput) {
    // A disagreeing checksum shows as a MISMATCH line; requiring the "Calculated PE checksum" line
    // keeps a check that never ran from passing.
    EXPECT_EQ(verifyOutput.find("MISMATCH"), std::string::npos) << verifyOutput;
    EXPECT_NE(verifyOutput.find("Calculated PE checksum"), std::string::npos) << verifyOutput;
}

TEST_F(StampSigningTest, EitherFormOfTheCertificateSignsACopyThatVerifiesUntilAByteChanges) {
    // Two forms of the same certificate: one PKCS#12 file, or a PEM chain with the encrypted key.
    // Both use the same password file.
    const std::vector<std::vector<std::string>> forms = {
        withPkcs12(),
        {"--sign-cert", certificate_.chain().string(), "--sign-key",
         certificate_.encryptedKey().string(), "--sign-password-file",
         certificate_.passwordFile().string()},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.front());
        // Every round writes the same name and removes it at the end, so folderNames sees only
        // this round's file.
        const fs::path output = out_ / "Setup.exe";
        const ProgramResult result = stampTool(TINY_WINDOWS_PROGRAM_PATH, output, form);
        ASSERT_EQ(result.exitCode, 0) << result.standardError;
        EXPECT_EQ(result.standardError, "");
        // form[1] is the certificate path in both forms, the .p12 file or chain.pem.
        EXPECT_NE(result.standardOutput.find("signed (Authenticode, SHA-256) with " + form[1]),
                  std::string::npos)
            << result.standardOutput;
        EXPECT_EQ(folderNames(out_.path()), std::vector<std::string>{"Setup.exe"});
        // The signed copy keeps the owner's execute permission.
        EXPECT_NE(fs::status(output).permissions() & fs::perms::owner_exec, fs::perms::none);

        const ProgramResult verified = verifySignature(output, certificate_.caFile());
        EXPECT_EQ(verified.exitCode, 0) << verified.standardOutput << verified.standardError;
        EXPECT_NE(verified.standardOutput.find("Message digest algorithm  : SHA256"),
                  std::string::npos)
            << verified.standardOutput;
        expectChecksumHolds(verified.standardOutput);

        std::string bytes = readFile(output);
        // XOR with 0x20 flips one bit of the byte a third of the way into the file, for example
        // 0x41 becomes 0x61.
        bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 0x20);
        writeFile(output, bytes);
        EXPECT_NE(verifySignature(output, certificate_.caFile()).exitCode, 0)
            << "a changed byte must break the signature";
        fs::remove(output);
    }
}

// Another CA's certificate is not trusted: the signature is checked against the CA, not only
// against itself.
TEST_F(StampSigningTest, TheSignatureVerifiesOnlyAgainstItsOwnCa) {
    const fs::path output = out_ / "Setup.exe";
    makeSigned(output);
    // A second, independent set of openssl files whose CA did not issue the leaf that signed the
    // output.
    const CodeSigningFiles stranger;
    EXPECT_NE(verifySignature(output, stranger.caFile()).exitCode, 0);
}

TEST_F(StampSigningTest, ASignedInputLosesItsSignatureInTheCopyAndSigningAgainVerifies) {
    const fs::path signedOnce = work_ / "signed.exe";
    makeSigned(signedOnce);
    // Kept to show that restamping leaves its input unchanged byte for byte.
    const std::string signedBytes = readFile(signedOnce);

    const fs::path unsignedCopy = out_ / "unsigned.exe";
    const ProgramResult restamped = stampTool(signedOnce, unsignedCopy, {});
    ASSERT_EQ(restamped.exitCode, 0) << restamped.standardError;
    EXPECT_EQ(restamped.standardError, kRemovedLine);
    EXPECT_EQ(readFile(signedOnce), signedBytes) << "the input must never change";
    const ProgramResult unsignedVerdict = verifySignature(unsignedCopy, certificate_.caFile());
    EXPECT_NE(unsignedVerdict.exitCode, 0);
    EXPECT_NE(unsignedVerdict.standardOutput.find("No signature found"), std::string::npos)
        << unsignedVerdict.standardOutput;
    expectChecksumHolds(unsignedVerdict.standardOutput);
    // A smaller copy shows that the signature's bytes were cut from the file.
    EXPECT_LT(fs::file_size(unsignedCopy), signedBytes.size());

    // Stamped again, unsigned: nothing to remove, nothing said.
    const fs::path again = out_ / "again.exe";
    const ProgramResult plain = stampTool(unsignedCopy, again, {});
    ASSERT_EQ(plain.exitCode, 0) << plain.standardError;
    EXPECT_EQ(plain.standardError, "");
    // With no options and no signature to drop, restamping reproduces its input byte for byte.
    EXPECT_EQ(readFile(again), readFile(unsignedCopy));

    // A signed input signed anew: the old signature goes, the new one verifies alone.
    for (const fs::path& input : {unsignedCopy, signedOnce}) {
        SCOPED_TRACE(input.filename().string());
        const fs::path resigned = out_ / "resigned.exe";
        // The unsigned copy expects no warning, and the originally signed file expects
        // kRemovedLine; either way exactly one signature must verify.
        const ProgramResult result = stampTool(input, resigned, withPkcs12());
        ASSERT_EQ(result.exitCode, 0) << result.standardError;
        EXPECT_EQ(result.standardError, input == signedOnce ? kRemovedLine : "");
        const ProgramResult verdict = verifySignature(resigned, certificate_.caFile());
        EXPECT_EQ(verdict.exitCode, 0) << verdict.standardOutput;
        EXPECT_NE(verdict.standardOutput.find("Number of verified signatures: 1"),
                  std::string::npos)
            << verdict.standardOutput;
        // Removed so that the next round starts with an empty out_.
        fs::remove(resigned);
    }
}

// One refused run. exitCode is 1 where the cases fail while signing and 2 where they fail as usage
// errors, and said is a substring expected on standard error. A case may also set another input or
// environment.
struct FailedSigning {
    std::string name;
    std::vector<std::string> options;
    int exitCode;
    std::string said;  // in the error message
    fs::path input = TINY_WINDOWS_PROGRAM_PATH;
    EnvironmentChanges environment{};
};

TEST_F(StampSigningTest, AFailedSigningWritesNothingAndSaysWhy) {
    // The path of the right password file, for the cases that need a valid password.
    const std::string password = certificate_.passwordFile().string();
    // An empty folder used as the whole PATH, so the tool finds no osslsigncode to run.
    const TempDir emptyPath;
    const std::vector<FailedSigning> cases = {
        // osslsigncode's own words, under ours.
        {"wrong password",
         {"--sign-pkcs12", certificate_.pkcs12().string(), "--sign-password-file",
          certificate_.wrongPasswordFile().string()},
         1,
         "\n    Failed to parse PKCS#12 file: " + certificate_.pkcs12().string()},
        {"certificate without its key",
         {"--sign-pkcs12", certificate_.certificateOnlyPkcs12().string(), "--sign-password-file",
          password},
         1,
         "osslsigncode could not sign the copy"},
        {"key of another certificate",
         {"--sign-cert", certificate_.chain().string(), "--sign-key",
          certificate_.unrelatedKey().string()},
         1,
         "private key"},
        {"key without a certificate",
         {"--sign-key", certificate_.encryptedKey().string()},
         2,
         "--sign-key needs --sign-cert"},
        {"certificate without a key",
         {"--sign-cert", certificate_.chain().string()},
         2,
         "--sign-cert needs --sign-key"},
        {"two certificates",
         {"--sign-pkcs12", certificate_.pkcs12().string(), "--sign-cert",
          certificate_.chain().string(), "--sign-key", certificate_.encryptedKey().string()},
         2,
         "not both"},
        {"a password but no certificate",
         {"--sign-password-file", password},
         2,
         "--sign-password-file is for signing"},
        {"a time-stamping service but no certificate",
         {"--timestamp-url", "http://127.0.0.1:1/"},
         2,
         "--timestamp-url is for signing"},
        {"a time-stamping service that is no address",
         {"--sign-pkcs12", certificate_.pkcs12().string(), "--timestamp-url", "ftp://tsa"},
         2,
         "--timestamp-url must be"},
        {"a time-stamping service that does not answer",
         {"--sign-pkcs12", certificate_.pkcs12().string(), "--sign-password-file", password,
          "--timestamp-url", "http://127.0.0.1:1/"},
         1,
         "http://127.0.0.1:1/"},
        {"missing certificate file",
         {"--sign-pkcs12", (work_ / "no-such.p12").string()},
         1,
         "cannot read " + (work_ / "no-such.p12").string()},
        {"the Linux program", withPkcs12(), 2, "is not a Windows program (PE file)",
         DEPLOYMENT_PROBE_PATH},
        {"no osslsigncode",
         withPkcs12(),
         1,
         "install the Debian package osslsigncode",
         TINY_WINDOWS_PROGRAM_PATH,
         {{"PATH", emptyPath.path().string()}}},
    };
    for (const FailedSigning& failure : cases) {
        SCOPED_TRACE(failure.name);
        const ProgramResult result =
            stampTool(failure.input, out_ / "Setup.exe", failure.options, failure.environment);
        EXPECT_EQ(result.exitCode, failure.exitCode) << result.standardError;
        // Every message starts with the tool's own prefix, even when osslsigncode's words follow,
        // as in the wrong-password case.
        EXPECT_EQ(result.standardError.rfind("quorin-stamp: ", 0), 0U) << result.standardError;
        EXPECT_NE(result.standardError.find(failure.said), std::string::npos)
            << result.standardError;
        EXPECT_EQ(result.standardOutput, "");
        // Whatever failed, out_ must stay empty, with no partial Setup.exe left behind.
        EXPECT_EQ(folderNames(out_.path()), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace quorin::test
