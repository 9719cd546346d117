/*
 * Turns the signing options into a SigningRequest, checks that they describe exactly one usable
 * way to sign, and signs the stamped copy by running osslsigncode through runCaptured. The
 * expected order is takeSigningOption for each option, then checkSigningRequest, then constructing
 * a CodeSigner (which locates the tool), then sign and summary. summary and sign dereference
 * whichever certificate option is set, relying on the check having required one. When osslsigncode
 * fails, its first lines of output are folded, indented, into the thrown message.
 */
#include "tools/stamp/code_signer.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tools/stamp/captured_run.h"
#include "tools/stamp/usage_error.h"

namespace quorin::stamp {
namespace {

constexpr const char* kHowToSign =
    "give --sign-pkcs12 FILE, or --sign-cert FILE with --sign-key FILE";

// A directory can open as a stream on some systems, so it is refused separately.
void checkReadable(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in || std::filesystem::is_directory(file)) {
        throw std::runtime_error("cannot read " + file.string());
    }
}

// Refuses space, control characters, DEL and every byte of a non-ASCII character, so a
// time-stamping address with a space or UTF-8 in it fails.
bool isVisibleText(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            return false;
        }
    }
    return true;
}

// osslsigncode's lines, indented under ours; its OpenSSL error queue can run long, and the
// first lines say what went wrong.
std::string indented(const std::string& output) {
    // Twelve lines at most; a thirteenth line becomes "(...)" and the rest are dropped.
    constexpr int kMostLines = 12;
    std::istringstream lines(output);
    std::string text;
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (++count > kMostLines) {
            text += "\n    (...)";
            break;
        }
        text += "\n    " + line;
    }
    return text.empty() ? "\n    (it said nothing)" : text;
}

}  // namespace

// option arrives without its leading dashes. Repeating an option keeps its last value.
bool takeSigningOption(const std::string& option, const std::string& value,
                       SigningRequest& request) {
    if (option == "sign-pkcs12") {
        request.pkcs12 = value;
    } else if (option == "sign-cert") {
        request.certificate = value;
    } else if (option == "sign-key") {
        request.key = value;
    } else if (option == "sign-password-file") {
        request.passwordFile = value;
    } else if (option == "timestamp-url") {
        request.timestampUrl = value;
    } else {
        return false;
    }
    return true;
}

// Without a certificate option, a password file or time-stamping address has nothing to apply to
// and is a usage error. With one, exactly one of two forms must be complete: a PKCS#12 file alone,
// or a certificate together with its key.
void checkSigningRequest(const SigningRequest& request) {
    if (!request.wanted()) {
        if (request.passwordFile) {
            throw UsageError(std::string("--sign-password-file is for signing: ") + kHowToSign);
        }
        if (request.timestampUrl) {
            throw UsageError(std::string("--timestamp-url is for signing: ") + kHowToSign);
        }
        return;
    }
    if (request.pkcs12 && (request.certificate || request.key)) {
        throw UsageError(std::string("sign with one certificate: ") + kHowToSign + ", not both");
    }
    if (!request.pkcs12 && !request.key) {
        throw UsageError("--sign-cert needs --sign-key, the certificate's private key");
    }
    if (!request.pkcs12 && !request.certificate) {
        throw UsageError("--sign-key needs --sign-cert, the certificate it signs for");
    }
    // With no address given, the placeholder passes the check, so only an address actually given
    // can fail it.
    const std::string& url = request.timestampUrl.value_or("http://x");
    if ((url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) || !isVisibleText(url)) {
        throw UsageError("--timestamp-url must be an http or https address");
    }
    // Checked now so that a missing file fails before osslsigncode is started and before anything
    // is written.
    for (const auto& file :
         {request.pkcs12, request.certificate, request.key, request.passwordFile}) {
        if (file) {
            checkReadable(*file);
        }
    }
}

CodeSigner::CodeSigner(SigningRequest request) : request_(std::move(request)) {
    const auto found = findOnPath("osslsigncode");
    if (!found) {
        throw std::runtime_error(
            "signing needs osslsigncode, which is not on PATH: install the Debian package "
            "osslsigncode (apt-get install osslsigncode)");
    }
    tool_ = *found;
}

void CodeSigner::sign(const std::filesystem::path& program,
                      const std::filesystem::path& signedProgram) const {
    // The password travels only as a file name through -readpass, never as a value on the command
    // line.
    std::vector<std::string> arguments{"sign", "-h", "sha256"};
    if (request_.pkcs12) {
        arguments.insert(arguments.end(), {"-pkcs12", request_.pkcs12->string()});
    } else {
        arguments.insert(arguments.end(), {"-certs", request_.certificate->string(), "-key",
                                           request_.key->string()});
    }
    if (request_.passwordFile) {
        arguments.insert(arguments.end(), {"-readpass", request_.passwordFile->string()});
    }
    if (request_.timestampUrl) {
        arguments.insert(arguments.end(), {"-ts", *request_.timestampUrl});
    }
    arguments.insert(arguments.end(), {"-in", program.string(), "-out", signedProgram.string()});
    const CapturedRun run = runCaptured(tool_, arguments);
    // An exit status of -1 here means osslsigncode did not exit normally, for instance because it
    // was killed by a signal.
    if (run.exitCode != 0) {
        throw std::runtime_error("osslsigncode could not sign the copy (exit status " +
                                 std::to_string(run.exitCode) + "):" + indented(run.output));
    }
}

std::string CodeSigner::summary() const {
    // Names the PKCS#12 file when one was given, and the certificate file otherwise.
    std::string text = "signed (Authenticode, SHA-256) with " +
                       (request_.pkcs12 ? *request_.pkcs12 : *request_.certificate).string();
    if (request_.timestampUrl) {
        text += ", time-stamped by " + *request_.timestampUrl;
    }
    return text;
}

}  // namespace quorin::stamp
