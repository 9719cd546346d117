/*
 * Builds a throwaway code-signing setup in a fresh temporary folder by running the openssl command
 * step by step. It makes a self-signed CA, then a leaf key and request, then the leaf issued by
 * that CA with code-signing extensions. The same leaf is then repackaged as a PEM chain, as
 * PKCS#12 files with and without its key, and as a password-encrypted PKCS#8 key, and an unrelated
 * RSA key is added. Every step runs with the folder as its working directory, so relative names
 * such as ca.pem resolve there, and each step reads files written by the ones before it.
 * verifySignature runs osslsigncode verify on a program against a CA file.
 */
#include "tests/tools/code_signing_files.h"

#include <stdexcept>
#include <vector>

namespace quorin::test {

namespace {

const std::string kPassword = "maker's code-signing password";

}  // namespace

CodeSigningFiles::CodeSigningFiles() {
    // The exports below read this file through openssl's file: password source, which takes its
    // first line, so the trailing line end is not part of the password.
    writeFile(passwordFile(), kPassword + "\n");
    writeFile(wrongPasswordFile(), "not the password\n");
    // Windows wants a CA that may issue certificates and the code-signing purpose on the leaf.
    writeFile(dir_ / "leaf.cnf",
              "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=codeSigning\n");
    // -nodes leaves the CA and leaf keys unencrypted, so the later steps read them without a
    // password.
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca-key.pem", "-out",
             "ca.pem", "-days", "2", "-subj", "/CN=Quorin Test Code Signing CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf-key.pem", "-out", "leaf.csr",
             "-subj", "/CN=Quorin Test Maker"});
    // -CAcreateserial writes a serial file into the folder the first time this CA issues a
    // certificate.
    openssl({"x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem",
             "-CAcreateserial", "-days", "2", "-extfile", "leaf.cnf", "-out", "leaf.pem"});
    // The leaf comes first and the issuing CA follows it, so the chain reads from the signer up to
    // its root.
    writeFile(chain(), readFile(dir_ / "leaf.pem") + readFile(caFile()));
    const std::string passwordSource = "file:" + passwordFile().string();
    openssl({"pkcs12", "-export", "-in", "leaf.pem", "-inkey", "leaf-key.pem", "-certfile",
             "ca.pem", "-out", pkcs12().string(), "-passout", passwordSource});
    openssl({"pkcs12", "-export", "-nokeys", "-in", "leaf.pem", "-out",
             certificateOnlyPkcs12().string(), "-passout", passwordSource});
    openssl({"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", "leaf-key.pem", "-out",
             encryptedKey().string(), "-passout", passwordSource});
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
             unrelatedKey().string()});
}

// Throws on the first nonzero exit, naming the subcommand and quoting openssl's standard error, so
// the constructor stops at the first failed step.
void CodeSigningFiles::openssl(const std::vector<std::string>& arguments) const {
    const ProgramResult result = runProgram("/usr/bin/openssl", arguments, dir_.path());
    if (result.exitCode != 0) {
        throw std::runtime_error("openssl " + arguments.front() +
                                 " failed: " + result.standardError);
    }
}

ProgramResult verifySignature(const std::filesystem::path& program,
                              const std::filesystem::path& caFile) {
    // Runs in the program's own folder and returns the result unchecked, so each caller decides
    // whether a nonzero exit is expected.
    return runProgram("/usr/bin/osslsigncode",
                      {"verify", "-CAfile", caFile.string(), "-in", program.string()},
                      program.parent_path());
}

}  // namespace quorin::test
