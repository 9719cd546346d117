#pragma once

// Authenticode signatures for the stamped Windows program, made by Debian's osslsigncode with the
// maker's code-signing certificate. A password is handed over as a file name only, so that it
// never shows in a process list.

#include <filesystem>
#include <optional>
#include <string>

namespace quorin::stamp {

struct SigningRequest {
    std::optional<std::filesystem::path> pkcs12;        // certificate chain and key in one file
    std::optional<std::filesystem::path> certificate;   // or: the chain, PEM or DER ...
    std::optional<std::filesystem::path> key;           // ... and its private key
    std::optional<std::filesystem::path> passwordFile;  // of the PKCS#12 file or the key
    std::optional<std::string> timestampUrl;            // an RFC 3161 time-stamping service

    bool wanted() const { return pkcs12 || certificate || key; }
};

// Takes `--OPTION VALUE` into `request` when it is a signing option; false for any other option.
bool takeSigningOption(const std::string& option, const std::string& value,
                       SigningRequest& request);

// Throws UsageError for options that do not make one way of signing, and std::runtime_error
// for a named file that cannot be read.
void checkSigningRequest(const SigningRequest& request);

class CodeSigner {
public:
    // Finds osslsigncode on PATH. Throws std::runtime_error naming the Debian package when it
    // is not there.
    explicit CodeSigner(SigningRequest request);

    // Writes `signedProgram`, `program` with a SHA-256 Authenticode signature. Throws
    // std::runtime_error with osslsigncode's own message when it fails; what it left at
    // `signedProgram` is then the caller's to remove.
    void sign(const std::filesystem::path& program,
              const std::filesystem::path& signedProgram) const;

    // What stamping reports once the copy is signed.
    std::string summary() const;

private:
    SigningRequest request_;
    std::filesystem::path tool_;
};

}  // namespace quorin::stamp
