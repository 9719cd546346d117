// The downloader's bootstrap.exe of a Windows build, stamped and signed as a maker hands it out:
// its signature verifies against the maker's CA, its stamped values are in the signed bytes, a
// stamp on top replaces the signature's place, and the signed program still starts under Wine.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/deployment_values.h"
#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"
#include "tests/test_util/wine_session.h"
#include "tests/tools/code_signing_files.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
using common::cloud::DeploymentField;

// SetUp writes this with a line end into the folder's password file; it must come back without the
// line end as the stamped Password value, and never appear in the tool's output.
const std::string kPassword = "Zq4Mc8Rr6Po9Qb2It7Ip3Xr4Ui7Ej9Hs4Bp1Hm9G";

// The value stamped into `field` of the program file `program`, read the way the program reads it.
std::string stampedValue(const std::string& program, DeploymentField field) {
    // Finds the field by its marker text, takes layout.width bytes after the marker, and cuts at
    // the fill character, so a shorter value padded with fill comes back without its padding.
    const common::cloud::FieldLayout& layout = common::cloud::fieldLayout(field);
    const std::string marker = common::cloud::markerText(layout);
    const std::size_t at = program.find(marker);
    // A missing marker returns a message instead of a value, so the comparison fails and shows the
    // field's name.
    if (at == std::string::npos) {
        return "(no " + std::string(layout.name) + " field)";
    }
    return common::cloud::cutAtFill(
        std::string_view(program).substr(at + marker.size(), layout.width), layout.fill);
}

// Each test gets fresh CodeSigningFiles, a new CA and leaf made with openssl, along with a fresh
// folder that the stamp tool uses as its working directory.
class StampSigningExeTest : public testing::Test {
protected:
    // The line end is written as an editor saves it; the first test expects the stamped password
    // without it, so the stamp tool must drop it.
    void SetUp() override { writeFile(folder_ / "password", kPassword + "\n"); }

    // Input and output come first, then the options; when sign is set, the PKCS#12 file and its
    // password file are appended, so every signed call uses the same certificate.
    ProgramResult stampTool(const fs::path& input, const fs::path& output,
                            std::vector<std::string> options, bool sign) {
        std::vector<std::string> arguments{input.string(), output.string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        if (sign) {
            arguments.insert(arguments.end(),
                             {"--sign-pkcs12", certificate_.pkcs12().string(),
                              "--sign-password-file", certificate_.passwordFile().string()});
        }
        return runProgram(STAMP_TOOL_PATH, arguments, folder_.path());
    }

    // Reads the file once and checks each expected field; a failure names both the field and the
    // file.
    void expectValues(const fs::path& program,
                      const std::map<DeploymentField, std::string>& expected) {
        const std::string bytes = readFile(program);
        for (const auto& [field, value] : expected) {
            EXPECT_EQ(stampedValue(bytes, field), value)
                << common::cloud::fieldLayout(field).name << " in " << program.filename();
        }
    }

    // Its constructor runs openssl and throws if any step fails, which fails the fixture before
    // any test body runs.
    const CodeSigningFiles certificate_;
    TempDir folder_;
};

TEST_F(StampSigningExeTest, TheSignedDownloaderVerifiesCarriesItsValuesAndBreaksOnAChangedByte) {
    const fs::path setup = folder_ / "Zelto-Setup.exe";
    const ProgramResult result =
        stampTool(BOOTSTRAP_EXE_PATH, setup,
                  {"--refid", "ZELTO1", "--base-url", "https://downloads.example.com",
                   "--password-file", (folder_ / "password").string()},
                  true);
    ASSERT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    // The password goes into the program's bytes but must not be echoed in the tool's report.
    EXPECT_EQ(result.standardOutput.find(kPassword), std::string::npos);

    const ProgramResult verified = verifySignature(setup, certificate_.caFile());
    EXPECT_EQ(verified.exitCode, 0) << verified.standardOutput << verified.standardError;
    EXPECT_NE(verified.standardOutput.find("Signature verification: ok"), std::string::npos)
        << verified.standardOutput;
    // MISMATCH must be absent even when the verdict line says ok.
    EXPECT_EQ(verified.standardOutput.find("MISMATCH"), std::string::npos)
        << verified.standardOutput;
    // The values are read from the signed output itself, not from an intermediate copy.
    expectValues(setup, {{DeploymentField::RefId, "ZELTO1"},
                         {DeploymentField::BaseUrl, "https://downloads.example.com"},
                         {DeploymentField::Password, kPassword}});

    // One byte of a stamped value changed after signing, as someone who edits the delivered
    // file would: the signature no longer holds.
    std::string bytes = readFile(setup);
    const std::string marker =
        common::cloud::markerText(common::cloud::fieldLayout(DeploymentField::RefId));
    // The byte right after the RefId marker is the first character of the stamped value, so ZELTO1
    // becomes XELTO1 and the file keeps its length.
    bytes[bytes.find(marker) + marker.size()] = 'X';
    const fs::path changed = folder_ / "changed.exe";
    writeFile(changed, bytes);
    const ProgramResult broken = verifySignature(changed, certificate_.caFile());
    EXPECT_NE(broken.exitCode, 0) << broken.standardOutput;
    EXPECT_NE(broken.standardOutput.find("MISMATCH"), std::string::npos) << broken.standardOutput;
}

TEST_F(StampSigningExeTest,
       StampingTheSignedDownloaderAgainDropsItsSignatureAndSigningRestoresOne) {
    const fs::path signedOnce = folder_ / "signed.exe";
    // The first copy gets both values and a signature; the restamp below passes only --refid and
    // no signing options.
    ASSERT_EQ(stampTool(BOOTSTRAP_EXE_PATH, signedOnce,
                        {"--refid", "FIRST", "--base-url", "https://first.example.com"}, true)
                  .exitCode,
              0);

    const fs::path restamped = folder_ / "restamped.exe";
    const ProgramResult again = stampTool(signedOnce, restamped, {"--refid", "SECOND"}, false);
    ASSERT_EQ(again.exitCode, 0) << again.standardError;
    // Stamping a signed input still exits 0, but warns on standard error that the copy lost its
    // signature.
    EXPECT_EQ(again.standardError,
              "quorin-stamp: removed the input's Authenticode signature from the copy, as "
              "stamping would break it\n");
    const ProgramResult unsignedVerdict = verifySignature(restamped, certificate_.caFile());
    EXPECT_NE(unsignedVerdict.exitCode, 0);
    // The copy must read as unsigned rather than as signed with a broken digest, hence "No
    // signature found" and no MISMATCH.
    EXPECT_NE(unsignedVerdict.standardOutput.find("No signature found"), std::string::npos)
        << unsignedVerdict.standardOutput;
    EXPECT_EQ(unsignedVerdict.standardOutput.find("MISMATCH"), std::string::npos)
        << unsignedVerdict.standardOutput;
    // Fields not given keep their earlier values: the BaseUrl from the first stamp survives a
    // restamp that passes only --refid.
    expectValues(restamped, {{DeploymentField::RefId, "SECOND"},
                             {DeploymentField::BaseUrl, "https://first.example.com"}});

    const fs::path resigned = folder_ / "resigned.exe";
    // The input is now unsigned, so no removal warning is expected, and the new signature is the
    // only one.
    const ProgramResult signing = stampTool(restamped, resigned, {"--refid", "THIRD"}, true);
    ASSERT_EQ(signing.exitCode, 0) << signing.standardError;
    EXPECT_EQ(signing.standardError, "");
    const ProgramResult verified = verifySignature(resigned, certificate_.caFile());
    EXPECT_EQ(verified.exitCode, 0) << verified.standardOutput;
    EXPECT_NE(verified.standardOutput.find("Number of verified signatures: 1"), std::string::npos)
        << verified.standardOutput;
    expectValues(resigned, {{DeploymentField::RefId, "THIRD"}});
}

// Windows shows the maker's name from the version resource: the company name there is the one
// stamped, whole in every script, read back by Windows' own functions, and the copy is signed
// with it in place.
TEST_F(StampSigningExeTest, TheMakersNameIsTheCompanyNameWindowsReads) {
    // Mixes accented Latin, CJK and a character outside the Basic Multilingual Plane, which takes
    // a surrogate pair in UTF-16, so any lossy conversion would show.
    const std::string name = "Zelto Soci\u00e9t\u00e9 \u6a5f\u68b0 \U0001D11E";
    const fs::path setup = folder_ / "Zelto-Setup.exe";
    const ProgramResult stamped =
        stampTool(BOOTSTRAP_EXE_PATH, setup, {"--refid", "ZELTO1", "--maker-name", name}, true);
    ASSERT_EQ(stamped.exitCode, 0) << stamped.standardError;
    EXPECT_NE(stamped.standardOutput.find("stamped maker-name: " + name), std::string::npos)
        << stamped.standardOutput;
    const ProgramResult verified = verifySignature(setup, certificate_.caFile());
    EXPECT_EQ(verified.exitCode, 0) << verified.standardOutput;

    const WineSession wine(WINE_TEST_PREFIX);
    // The reader runs under Wine with the stamped program as its argument and must print exactly
    // the name, with no line end.
    const ProgramResult read = wine.run(VERSION_READER_PATH, {setup.string()}, folder_.path());
    EXPECT_EQ(read.exitCode, 0) << read.standardError;
    EXPECT_EQ(read.standardOutput, name);
}

// Wine checks no signature; this is about the signed file still being a program that starts.
TEST_F(StampSigningExeTest, TheSignedDownloaderStartsUnderWine) {
    const fs::path setup = folder_ / "Zelto-Setup.exe";
    ASSERT_EQ(stampTool(BOOTSTRAP_EXE_PATH, setup, {"--refid", "ZELTO1"}, true).exitCode, 0);
    const WineSession wine(WINE_TEST_PREFIX);
    const ProgramResult version = wine.run(setup, {"--version"}, folder_.path());
    EXPECT_EQ(version.exitCode, 0) << version.standardError;
    // rfind at position 0 checks that the output starts with the program name and a space,
    // whatever version follows.
    EXPECT_EQ(version.standardOutput.rfind("quorin-bootstrap ", 0), 0U) << version.standardOutput;
}

}  // namespace
}  // namespace quorin::test
