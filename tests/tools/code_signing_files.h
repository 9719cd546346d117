#pragma once

// A maker's code-signing certificate made for a test with the openssl command: a CA of its own
// and a leaf for code signing issued by it, in the forms a maker may hold them, with a password
// on the private key. And osslsigncode's verdict on a signed program.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {

class CodeSigningFiles {
public:
    // Throws std::runtime_error with openssl's output when a step fails.
    CodeSigningFiles();

    std::filesystem::path caFile() const { return dir_ / "ca.pem"; }
    // The leaf, its key and the CA in one PKCS#12 file, under password().
    std::filesystem::path pkcs12() const { return dir_ / "maker.p12"; }
    // The same without the key.
    std::filesystem::path certificateOnlyPkcs12() const { return dir_ / "certificate-only.p12"; }
    // The leaf and the CA in PEM, and the leaf's key, encrypted under password().
    std::filesystem::path chain() const { return dir_ / "chain.pem"; }
    std::filesystem::path encryptedKey() const { return dir_ / "maker-key.pem"; }
    // A key that belongs to no certificate here.
    std::filesystem::path unrelatedKey() const { return dir_ / "unrelated-key.pem"; }
    // The password with a line end, as an editor saves it; and a wrong one.
    std::filesystem::path passwordFile() const { return dir_ / "password"; }
    std::filesystem::path wrongPasswordFile() const { return dir_ / "wrong-password"; }

private:
    void openssl(const std::vector<std::string>& arguments) const;

    TempDir dir_;
};

// `osslsigncode verify` of `program`, trusting `caFile`.
ProgramResult verifySignature(const std::filesystem::path& program,
                              const std::filesystem::path& caFile);

}  // namespace quorin::test
