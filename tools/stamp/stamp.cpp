// quorin-stamp: writes a copy of a built downloader with its deployment values filled in.
//
//   quorin-stamp [INPUT] OUTPUT [--refid ID] [--base-url https://HOST[:PORT]] [--user NAME]
//                [--password-file FILE] [--own-host-marker .DOMAIN] [--proxy-help-address URL]
//                [--listing-key ed25519:KEY | --listing-key-file NAME.pub]
//                [--sign-pkcs12 FILE | --sign-cert FILE --sign-key FILE]
//                [--sign-password-file FILE] [--timestamp-url URL]
//   quorin-stamp keygen --out NAME
//   quorin-stamp --help | --version
//
// keygen makes the key pair that signs file-set listings: NAME holds the private key (mode
// 0600, never overwritten), NAME.pub the public key that downloaders are stamped with.
//
// Without INPUT the template installed with the tool is stamped: <prefix>/lib/quorin-stamp/
// bootstrap beside <prefix>/bin/quorin-stamp. The input file is never changed. Each value must fit its field and must not contain the
// field's fill character; values are checked for their role (see validate()). The password is
// read from a file so that it never shows in a process list or a shell history; it is never
// printed.
//
// A Windows program is signed after stamping, as stamping breaks a signature: by osslsigncode,
// with the maker's code-signing certificate. A signed input loses its signature in the copy.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/deployment_values.h"
#include "support/signing_key.h"
#include "tools/stamp/code_signer.h"
#include "tools/stamp/pe_image.h"
#include "tools/stamp/pending_file.h"
#include "tools/stamp/usage_error.h"
#include "tools/stamp/version_resource.h"

namespace {

using quorin::common::cloud::DeploymentField;
using quorin::common::cloud::deploymentFields;
using quorin::common::cloud::FieldLayout;
using quorin::common::cloud::markerText;
using quorin::stamp::CodeSigner;
using quorin::stamp::PendingFile;
using quorin::stamp::SigningRequest;
using quorin::stamp::UsageError;

// Printed for --help and, by main, after the message of every UsageError.
constexpr const char* kUsage =
    "usage: quorin-stamp [INPUT] OUTPUT [--refid ID] [--base-url https://HOST[:PORT]]\n"
    "                    [--user NAME] [--password-file FILE] [--own-host-marker .DOMAIN]\n"
    "                    [--proxy-help-address URL] [--maker-name NAME]\n"
    "                    [--listing-key ed25519:KEY | --listing-key-file NAME.pub]\n"
    "                    [--sign-pkcs12 FILE | --sign-cert FILE --sign-key FILE]\n"
    "                    [--sign-password-file FILE] [--timestamp-url URL]\n"
    "       quorin-stamp keygen --out NAME\n"
    "       quorin-stamp --help | --version\n"
    "Writes OUTPUT, a copy of the downloader INPUT with the given deployment values;\n"
    "without INPUT, of the template installed with quorin-stamp\n"
    "(<prefix>/lib/quorin-stamp/bootstrap).\n"
    "A Windows OUTPUT is signed (Authenticode, SHA-256) by osslsigncode with the maker's\n"
    "code-signing certificate: --sign-pkcs12 FILE, or --sign-cert FILE (the chain) with\n"
    "--sign-key FILE; the password of either is read from --sign-password-file FILE, and\n"
    "--timestamp-url URL names an RFC 3161 time-stamping service. A signed INPUT loses its\n"
    "signature in OUTPUT, as stamping would break it. --maker-name NAME puts the maker's name\n"
    "into a Windows OUTPUT's version resource (its company name, at most 64 UTF-16 units).\n"
    "keygen writes a key pair for signing file-set listings: NAME (private, mode 0600) and\n"
    "NAME.pub (public; stamp it with --listing-key-file), and prints the public key and its\n"
    "key id, the one quorin-cloud-service logs when it signs with NAME.\n";

// True for an empty text, so callers that need a value check emptiness themselves; each char goes
// through unsigned char because std::isalnum and its kin are undefined for negative values other
// than EOF.
bool allOf(const std::string& text, bool (*allowed)(unsigned char)) {
    return std::all_of(text.begin(), text.end(),
                       [allowed](char c) { return allowed(static_cast<unsigned char>(c)); });
}
bool isIdChar(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '_'; }
bool isAlnum(unsigned char c) { return std::isalnum(c) != 0; }
bool isHostChar(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '.'; }
// Printable ASCII without the space: '!' (0x21) through '~' (0x7E).
bool isVisible(unsigned char c) { return c > 0x20 && c < 0x7F; }

// "https://host" or "https://host:port": nothing after the authority, no user information.
bool isBareHttpsUrl(const std::string& url) {
    const std::string scheme = "https://";
    if (url.rfind(scheme, 0) != 0) {
        return false;
    }
    const std::string authority = url.substr(scheme.size());
    const std::size_t colon = authority.rfind(':');
    const std::string host = colon == std::string::npos ? authority : authority.substr(0, colon);
    const std::string port = colon == std::string::npos ? "1" : authority.substr(colon + 1);
    // A path, query or user information fails isHostChar on '/', '?' or '@'; the port has one to
    // five digits, so std::stoi cannot overflow, and 0 or anything from 65536 up is refused.
    return !host.empty() && allOf(host, isHostChar) && host.front() != '.' &&
           host.front() != '-' && !port.empty() && port.size() <= 5 &&
           allOf(port, [](unsigned char c) { return std::isdigit(c) != 0; }) &&
           std::stoi(port) > 0 && std::stoi(port) < 65536;
}

// Checks run from general to specific: length against the field width, then the fill character,
// which stamp() uses as padding, then the field's own rule; the first failure throws a UsageError
// naming the field.
void validate(const FieldLayout& layout, const std::string& value) {
    const std::string name(layout.name);
    if (value.size() > layout.width) {
        throw UsageError(name + " is " + std::to_string(value.size()) +
                         " characters long; its field holds " + std::to_string(layout.width));
    }
    if (value.find(layout.fill) != std::string::npos) {
        throw UsageError(name + " contains the field's fill character");
    }
    bool valid = true;
    std::string rule;
    switch (layout.field) {
        case DeploymentField::RefId:
            // It names folders on the user's disk: letters, digits, "-" and "_" only.
            valid = !value.empty() && allOf(value, isIdChar);
            rule = "letters, digits, '-' and '_'";
            break;
        case DeploymentField::BaseUrl:
            valid = isBareHttpsUrl(value);
            rule = "https://HOST or https://HOST:PORT, without a path or a trailing '/'";
            break;
        case DeploymentField::UserName:
            valid = !value.empty() && allOf(value, isVisible) && value.find(':') == std::string::npos;
            rule = "visible ASCII characters without ':'";
            break;
        case DeploymentField::Password:
            // The password must fill its field exactly, so it is never padded with fill.
            valid = value.size() == layout.width && allOf(value, isAlnum);
            rule = "exactly " + std::to_string(layout.width) + " ASCII letters and digits";
            break;
        case DeploymentField::OwnHostMarker:
            // At least one character after the leading dot, as in ".example.org"; "." alone is
            // refused.
            valid = value.size() > 1 && value.front() == '.' && allOf(value, isHostChar);
            rule = "a domain fragment beginning with '.'";
            break;
        case DeploymentField::ProxyHelpAddress:
            // Only the scheme prefix and the character set are checked; anything visible may
            // follow the scheme.
            valid = (value.rfind("https://", 0) == 0 || value.rfind("http://", 0) == 0) &&
                    allOf(value, isVisible);
            rule = "an http or https address";
            break;
        case DeploymentField::ListingKey:
            valid = quorin::common::cloud::parsePublicKeyText(value).has_value();
            rule = "a public key as keygen writes it: ed25519:<Base64 of 32 bytes>";
            break;
    }
    if (!valid) {
        throw UsageError(name + " must be " + rule);
    }
}

// Binary mode passes the bytes through unchanged; an empty file gives an empty string.
std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string readWithoutLineEnd(const std::filesystem::path& path) {
    std::string text = readWholeFile(path);
    // Strips every trailing CR and LF, so "secret\r\n" saved by an editor becomes "secret"; other
    // whitespace stays and is left to validation.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// Overwrites exactly layout.width bytes right after the field's marker and keeps the marker, so
// the program's size and every offset in it stay the same.
void stamp(std::string& program, const FieldLayout& layout, const std::string& value) {
    const std::string marker = markerText(layout);
    const std::size_t at = program.find(marker);
    if (at == std::string::npos) {
        throw std::runtime_error("no " + std::string(layout.name) +
                                 " field found: is the input a Quorin downloader?");
    }
    // Searching again from at + 1 also finds a second copy that overlaps the first.
    if (program.find(marker, at + 1) != std::string::npos) {
        throw std::runtime_error("the " + std::string(layout.name) +
                                 " field's marker occurs twice; refusing to guess");
    }
    const std::size_t field = at + marker.size();
    // For example, a marker of 10 bytes found at 100 with a width of 32 puts the field at 110 and
    // needs a program of at least 142 bytes.
    if (field + layout.width > program.size()) {
        throw std::runtime_error("the input ends inside the " + std::string(layout.name) + " field");
    }
    std::string filled = value;
    // With a width of 8 and a fill of '#', the value "abc" becomes "abc#####".
    filled.resize(layout.width, layout.fill);
    program.replace(field, layout.width, filled);
}

// The stamped copy reaches OUTPUT's name whole, signed when a signer is given, or not at all.
void writeOutput(const std::filesystem::path& input, const std::filesystem::path& output,
                 const std::string& content, const CodeSigner* signer) {
    struct stat inputStatus {};
    if (::stat(input.c_str(), &inputStatus) != 0) {
        throw std::runtime_error("cannot read " + input.string());
    }
    // Keeps the input's read and execute bits but only the owner's write bit, and drops setuid,
    // setgid and sticky: an input of 0775 gives 0755, one of 0644 stays 0644.
    const auto mode = static_cast<std::filesystem::perms>(inputStatus.st_mode & 0755);
    PendingFile stamped(output, ".stamping");
    stamped.write(content);
    if (signer == nullptr) {
        stamped.commit(mode);
        return;
    }
    // With a signer the stamped temporary is only the signer's input: it is never committed and
    // its destructor removes it, while the signed copy takes OUTPUT's name; if signing throws,
    // both temporaries are removed.
    PendingFile signedCopy(output, ".signing");
    signer->sign(stamped.path(), signedCopy.path());
    signedCopy.commit(mode);
}

// A Windows input's old signature goes before the fields are stamped: it would no longer match
// the copy. Returns whether there was one.
bool prepareWindowsProgram(std::string& program, const std::optional<quorin::stamp::PeLayout>& pe) {
    // Only a PE input can carry a signature; any other input passes through unchanged.
    if (!pe || !quorin::stamp::hasSignature(program, *pe)) {
        return false;
    }
    quorin::stamp::removeSignature(program, *pe);
    return true;
}

// The id quorin-cloud-service logs beside the public key, so that the two can be matched by eye.
std::string keyIdText(const std::string& publicKeyText) {
    // Empty when the text does not parse.
    const auto raw = quorin::common::cloud::parsePublicKeyText(publicKeyText);
    return raw ? quorin::common::cloud::keyIdOf(*raw) : std::string();
}

// The private key file is created, never replaced, with no access for anyone but its owner
// from the first byte on; the public key is written beside it.
int keygen(const std::vector<std::string>& arguments) {
    // arguments still holds "keygen" itself, hence exactly three entries.
    if (arguments.size() != 3 || arguments[1] != "--out" || arguments[2].empty()) {
        throw UsageError("keygen needs --out NAME");
    }
    const std::filesystem::path privatePath = arguments[2];
    const std::filesystem::path publicPath = privatePath.string() + ".pub";
    const auto pair = quorin::common::cloud::generateSigningKey();
    // O_EXCL makes open fail when NAME already exists, so an existing key is never replaced; mode
    // 0600 applies from creation, and the umask can only narrow it.
    const int fd = ::open(privatePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + privatePath.string() + ": " +
                                 std::strerror(errno) + " (an existing key is never replaced)");
    }
    // A single write call; a short write counts as failure.
    const bool written = ::write(fd, pair.privateKeyPem.data(), pair.privateKeyPem.size()) ==
                         static_cast<ssize_t>(pair.privateKeyPem.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        // Removes only the file this call just created, as O_EXCL guaranteed that nothing stood
        // under that name before.
        std::filesystem::remove(privatePath);
        throw std::runtime_error("cannot write " + privatePath.string());
    }
    // Unlike the private key, the public file replaces any existing NAME.pub.
    std::ofstream publicFile(publicPath, std::ios::trunc);
    publicFile << pair.publicKeyText << '\n';
    publicFile.close();
    if (!publicFile) {
        throw std::runtime_error("cannot write " + publicPath.string());
    }
    std::cout << pair.publicKeyText << '\n'
              << "key id:      " << keyIdText(pair.publicKeyText) << '\n'
              << "private key: " << privatePath.string() << " (keep it secret)\n"
              << "public key:  " << publicPath.string() << '\n';
    return 0;
}

// The template installed beside this tool: a maker stamps copies of it, and nothing else on
// the machine starts it unstamped.
std::filesystem::path installedTemplate() {
    std::error_code error;
    // Linux's link to the running executable: for /usr/local/bin/quorin-stamp the template looked
    // for is /usr/local/lib/quorin-stamp/bootstrap.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path found =
        self.parent_path().parent_path() / "lib" / "quorin-stamp" / "bootstrap";
    // A failed read_symlink is reported here as well, with the same UsageError.
    if (error || !std::filesystem::is_regular_file(found, error)) {
        throw UsageError("no downloader template at " + found.string() +
                         ": name the program to stamp as INPUT");
    }
    return found;
}

// Parses every argument first, then reads INPUT, validates and stamps in memory, and writes OUTPUT
// last, so any error before writeOutput leaves OUTPUT untouched.
int run(const std::vector<std::string>& arguments) {
    // keygen is recognized only as the first argument.
    if (!arguments.empty() && arguments[0] == "keygen") {
        return keygen(arguments);
    }
    std::vector<std::string> paths;
    std::map<DeploymentField, std::string> values;
    SigningRequest signing;
    std::optional<std::string> makerName;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Help and version end the run at once wherever they stand, as long as no earlier argument
        // has thrown.
        if (argument == "--help" || argument == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (argument == "--version") {
            std::cout << "quorin-stamp " << QUORIN_VERSION << '\n';
            return 0;
        }
        // Any argument not beginning with "--" is a path, so "-x" is taken as a file name.
        if (argument.rfind("--", 0) != 0) {
            paths.push_back(argument);
            continue;
        }
        // Every remaining option takes the next argument as its value, even one that itself begins
        // with "--".
        if (i + 1 >= arguments.size()) {
            throw UsageError(argument + " needs a value");
        }
        const std::string option = argument.substr(2);
        const std::string& value = arguments[++i];
        // Repeating an option keeps its last value, as the map entry is overwritten.
        if (option == "password-file") {
            values[DeploymentField::Password] = readWithoutLineEnd(value);
            continue;
        }
        if (option == "listing-key-file") {
            values[DeploymentField::ListingKey] = readWithoutLineEnd(value);
            continue;
        }
        // Checked while parsing, so stampMakerName later meets only a name that has passed
        // checkMakerName.
        if (option == "maker-name") {
            quorin::stamp::checkMakerName(value);
            makerName = value;
            continue;
        }
        if (quorin::stamp::takeSigningOption(option, value, signing)) {
            continue;
        }
        // Other options are matched against the deployment fields' names; Password is excluded so
        // that it can be given only through --password-file.
        const auto& fields = deploymentFields();
        const auto layout = std::find_if(fields.begin(), fields.end(), [&](const FieldLayout& f) {
            return f.name == option && f.field != DeploymentField::Password;
        });
        if (layout == fields.end()) {
            throw UsageError("unknown option " + argument);
        }
        values[layout->field] = value;
    }
    // One path is OUTPUT with the installed template as INPUT; two are INPUT then OUTPUT.
    if (paths.empty() || paths.size() > 2) {
        throw UsageError("give OUTPUT, or INPUT and OUTPUT");
    }
    const std::filesystem::path input =
        paths.size() == 2 ? std::filesystem::path(paths[0]) : installedTemplate();
    const std::filesystem::path output = paths.back();
    std::error_code error;
    // When OUTPUT does not exist yet, equivalent sets the error and returns false, which passes
    // the check; the error is not looked at otherwise.
    if (std::filesystem::equivalent(input, output, error)) {
        throw UsageError("OUTPUT must not be INPUT: the input file is never changed");
    }
    quorin::stamp::checkSigningRequest(signing);
    std::string program = readWholeFile(input);
    // nullopt for a non-PE input, which then may be neither signed nor given a maker name.
    const auto pe = quorin::stamp::peLayout(program);
    if (signing.wanted() && !pe) {
        throw UsageError(input.string() +
                         " is not a Windows program (PE file); only those can be signed");
    }
    if (makerName && !pe) {
        throw UsageError("--maker-name is for a Windows program (PE file), whose version resource "
                         "names its maker; " + input.string() + " is none");
    }
    // The signer is made before the program is edited or anything is written, so a failure there
    // leaves OUTPUT untouched.
    const std::optional<CodeSigner> signer =
        signing.wanted() ? std::optional<CodeSigner>(signing) : std::nullopt;
    // The old signature goes first, before any field is stamped or the checksum is recomputed.
    const bool removedSignature = prepareWindowsProgram(program, pe);
    // Iterates in DeploymentField order, not command-line order; a value that fails validation
    // throws before writeOutput, so nothing is written.
    for (const auto& [field, value] : values) {
        const FieldLayout& layout = quorin::common::cloud::fieldLayout(field);
        validate(layout, value);
        stamp(program, layout, value);
    }
    if (makerName) {
        quorin::stamp::stampMakerName(program, *makerName);
    }
    // Runs after every edit to program, so the checksum covers the final bytes.
    if (pe) {
        quorin::stamp::updateChecksum(program, *pe);
    }
    writeOutput(input, output, program, signer ? &*signer : nullptr);
    if (removedSignature) {
        std::cerr << "quorin-stamp: removed the input's Authenticode signature from the copy, "
                     "as stamping would break it\n";
    }
    // Reported only after writeOutput has returned; the password's value is never printed.
    for (const auto& [field, value] : values) {
        const FieldLayout& layout = quorin::common::cloud::fieldLayout(field);
        std::cout << "stamped " << layout.name << ": "
                  << (field == DeploymentField::Password ? "(hidden)" : value);
        if (field == DeploymentField::ListingKey) {
            std::cout << " (key id " << keyIdText(value) << ')';
        }
        std::cout << '\n';
    }
    if (makerName) {
        std::cout << "stamped maker-name: " << *makerName << '\n';
    }
    if (signer) {
        std::cout << signer->summary() << '\n';
    }
    std::cout << "wrote " << output.string() << '\n';
    return 0;
}

}  // namespace

// Exit status is 0 on success, 2 for a UsageError with the usage text, 1 for any other exception;
// UsageError is caught first because it is also a std::exception.
int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        std::cerr << "quorin-stamp: " << error.what() << '\n' << kUsage;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "quorin-stamp: " << error.what() << '\n';
        return 1;
    }
}
