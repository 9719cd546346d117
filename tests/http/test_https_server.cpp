/*
 * Runs the local helpers that HTTPS client tests talk to: a throwaway certificate authority made
 * with the openssl command, a Python HTTPS server driven by a JSON routes file, a loopback socket
 * that accepts connections but never answers, and a tinyproxy instance. TestCa, the server and the
 * proxy each work in their own folder dir_, write their configuration there, start the external
 * program and wait for a sign that it is ready. Routes reach the server as JSON built by hand
 * here. The server writes one JSON line per request to a log, and LogLineParser reads that log
 * back into RecordedRequest values on each call. A TestCa's files must exist before a
 * TestHttpsServer is built from them.
 */
#include "tests/http/test_https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/file_descriptor.h"
#include "tests/test_util/run_program.h"

namespace quorin::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::filesystem::path kPython = "/usr/bin/python3";
const std::filesystem::path kOpenssl = "/usr/bin/openssl";
const std::filesystem::path kTinyproxy = "/usr/bin/tinyproxy";
// The macro is a path supplied at build time; the server script is started with kPython rather
// than run directly.
const std::filesystem::path kServerScript = HTTPS_TEST_SERVER_SCRIPT;

// Generous, because a loaded CI machine can be slow to start a process; a healthy start takes
// well under a second.
constexpr auto kStartTimeout = std::chrono::seconds(30);
// The interval between rereads when a log file is polled for readiness or for recorded requests.
constexpr auto kPollStep = std::chrono::milliseconds(5);

using UniqueFd = platform::FileDescriptor;

std::string errnoText(int error) {
    return std::strerror(error);
}

// Runs openssl with `folder` as its working folder, so relative names such as "ca.key" land there.
// Arguments must not be empty, because the first one names the subcommand in the error message.
void runOpenssl(const std::vector<std::string>& arguments, const std::filesystem::path& folder) {
    ProgramResult result;
    try {
        result = runProgram(kOpenssl, arguments, folder);
    } catch (const std::exception& error) {
        // A failure to start the program at all is rethrown with a hint, so a machine without
        // openssl gives a readable reason.
        throw std::runtime_error(std::string(error.what()) + " (the tests need openssl)");
    }
    if (result.exitCode != 0) {
        throw std::runtime_error("openssl " + arguments.front() + " failed:\n" +
                                 result.standardError);
    }
}

// Distinct names keep the CAs of one process (and of parallel test processes) apart, so that a
// foreign CA is refused as unknown rather than as a bad signature from a known name.
std::string freshCaName() {
    static std::atomic<int> counter{0};
    // The counter is atomic because shared() and other() may be first called from different
    // threads; the result looks like "Quorin Test CA 4321-1".
    return "Quorin Test CA " + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Wine's crypt32 refuses a P-256 signature whose r or s is shorter than 32 bytes (about one
// signature in 128), where Windows accepts it; such a certificate is made again, so that the
// tests of the Windows program under Wine do not fail by chance.
bool hasFullLengthSignature(const std::filesystem::path& pemFile) {
    const std::string pem = readFile(pemFile);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!certificate) {
        throw std::runtime_error("cannot read the test certificate " + pemFile.string());
    }
    const ASN1_BIT_STRING* bits = nullptr;
    X509_get0_signature(&bits, nullptr, certificate.get());
    // The signature bit string holds the DER-encoded pair (r, s). If it cannot be parsed, the
    // function returns false and the certificate is made again.
    const unsigned char* der = ASN1_STRING_get0_data(bits);
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(
        d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(bits)), &ECDSA_SIG_free);
    // BN_num_bytes drops leading zero bytes, so an r whose top byte is zero counts as 31 bytes and
    // is rejected.
    return signature && BN_num_bytes(ECDSA_SIG_get0_r(signature.get())) == 32 &&
           BN_num_bytes(ECDSA_SIG_get0_s(signature.get())) == 32;
}

const char* const kExtensions = R"([ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
)";

std::string randomSerial() {
    std::random_device device;
    std::uint64_t value = (std::uint64_t{device()} << 32) | device();
    // Setting bit 62 makes the value at least 2^62, so it is never zero. With %016llx it always
    // prints as "0x" followed by 16 hex digits.
    value |= std::uint64_t{1} << 62;  // positive and never zero
    char text[32];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
    return text;
}

// --- routes as JSON ---

void appendJsonString(std::string& out, std::string_view bytes) {
    static const char* const kHex = "0123456789abcdef";
    out += '"';
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // Only the quote and the backslash get a backslash escape. Other printable ASCII goes
        // through unchanged.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            // The server reads every text as Latin-1, one character per byte.
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
}

void appendField(std::string& out, std::string_view name) {
    // Needs `out` to be non-empty. A comma is left out only directly after the opening brace, so
    // the first field of an object has none.
    if (out.back() != '{') {
        out += ',';
    }
    appendJsonString(out, name);
    out += ':';
}

void appendRoute(std::string& out, const Route& route) {
    out += '{';
    // Values at their usual setting (status 200, ranges on, chunked, hang and the optionals unset)
    // are left out, so the JSON carries only what a route changes.
    if (route.status != 200) {
        appendField(out, "status");
        out += std::to_string(route.status);
    }
    if (!route.reason.empty()) {
        appendField(out, "reason");
        appendJsonString(out, route.reason);
    }
    if (!route.headers.empty()) {
        appendField(out, "headers");
        out += '[';
        for (const auto& [name, value] : route.headers) {
            // Each header becomes a two-element array, [name,value], with no comma before the
            // first one.
            out += out.back() == '[' ? "[" : ",[";
            appendJsonString(out, name);
            out += ',';
            appendJsonString(out, value);
            out += ']';
        }
        out += ']';
    }
    if (route.body) {
        appendField(out, "body");
        appendJsonString(out, *route.body);
    }
    if (route.bodyFile) {
        appendField(out, "body_file");
        appendJsonString(out, route.bodyFile->string());
    }
    const auto number = [&out](std::string_view name, const std::optional<std::uint64_t>& value) {
        if (value) {
            appendField(out, name);
            out += std::to_string(*value);
        }
    };
    number("body_size", route.bodySize);
    number("cut_after", route.cutAfter);
    number("hang_after", route.hangAfter);
    number("bytes_per_second", route.bytesPerSecond);
    // Ranges are written only to turn them off, as "ranges":false.
    if (!route.ranges) {
        appendField(out, "ranges");
        out += "false";
    }
    if (route.chunked) {
        appendField(out, "chunked");
        out += "true";
    }
    if (route.hang) {
        appendField(out, "hang");
        out += "true";
    }
    if (route.raw) {
        appendField(out, "raw");
        appendJsonString(out, *route.raw);
    }
    if (!route.interim.empty()) {
        appendField(out, "interim");
        out += '[';
        for (const auto& [status, reason] : route.interim) {
            out += out.back() == '[' ? "[" : ",[";
            out += std::to_string(status) + ",";
            appendJsonString(out, reason);
            out += ']';
        }
        out += ']';
    }
    if (route.redirect) {
        appendField(out, "redirect");
        appendJsonString(out, *route.redirect);
    }
    if (route.requireBasic) {
        appendField(out, "require_basic");
        out += '[';
        appendJsonString(out, route.requireBasic->first);
        out += ',';
        appendJsonString(out, route.requireBasic->second);
        out += ']';
    }
    if (!route.then.empty()) {
        appendField(out, "then");
        out += '[';
        // Follow-up routes are written recursively as nested objects in the same format.
        for (const Route& next : route.then) {
            if (out.back() != '[') {
                out += ',';
            }
            appendRoute(out, next);
        }
        out += ']';
    }
    out += '}';
}

// --- the requests log ---

// Reads the one JSON shape the server writes per request: an object of unsigned integers,
// ASCII strings whose \u escapes stand for bytes, and arrays of string pairs.
class LogLineParser {
public:
    explicit LogLineParser(std::string_view line) : text_(line) {}

    // Needs at least one key: "{}" fails at the first string(). After each pair a comma is
    // optional, so a trailing comma in the headers array is also accepted.
    RecordedRequest parse() {
        RecordedRequest request;
        expect('{');
        do {
            const std::string key = string();
            expect(':');
            if (key == "connection") {
                request.connection = number();
            } else if (key == "method") {
                request.method = string();
            } else if (key == "target") {
                request.target = string();
            } else if (key == "version") {
                request.version = string();
            } else if (key == "body") {
                request.body = string();
            } else if (key == "headers") {
                expect('[');
                // A header is a two-string array; pairs are kept in log order, so duplicates
                // remain.
                while (!next(']')) {
                    expect('[');
                    std::string name = string();
                    expect(',');
                    std::string value = string();
                    expect(']');
                    request.headers.emplace_back(std::move(name), std::move(value));
                    next(',');
                }
            } else {
                // Any key not handled above is rejected rather than skipped, so a new field in the
                // log shows up as an error.
                fail("unknown field " + key);
            }
        } while (next(','));
        expect('}');
        return request;
    }

private:
    // The message carries the position and the whole line, so the exact spot in the log can be
    // found.
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("bad requests log line (" + what + " at " + std::to_string(pos_) +
                                 "): " + std::string(text_));
    }
    // Returns NUL at the end, which no caller accepts, so reading past the end turns into a
    // failure and not an out-of-range access.
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    bool next(char c) {
        if (peek() != c) {
            return false;
        }
        ++pos_;
        return true;
    }
    void expect(char c) {
        if (!next(c)) {
            fail(std::string("expected '") + c + "'");
        }
    }
    std::uint64_t number() {
        const std::size_t start = pos_;
        std::uint64_t value = 0;
        // Reads decimal digits only; a sign, a fraction or an exponent stops the number.
        while (peek() >= '0' && peek() <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(text_[pos_++] - '0');
        }
        if (pos_ == start) {
            fail("expected a number");
        }
        return value;
    }
    int hexDigit() {
        const char c = peek();
        // The position moves on even for a bad digit; fail() then throws, so the wrong position is
        // never used.
        ++pos_;
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        fail("expected a hex digit");
    }
    std::string string() {
        expect('"');
        std::string out;
        while (!next('"')) {
            // This check comes after next('"') has failed, so a line that ends inside a string is
            // reported instead of looping.
            if (pos_ >= text_.size()) {
                fail("unterminated string");
            }
            const char c = text_[pos_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            const char escape = peek();
            ++pos_;
            switch (escape) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    int code = 0;
                    for (int i = 0; i < 4; ++i) {
                        code = code * 16 + hexDigit();
                    }
                    if (code > 0xFF) {
                        fail("character beyond one byte");
                    }
                    out += static_cast<char>(code);
                    break;
                }
                default:
                    fail("bad escape");
            }
        }
        return out;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

std::uint16_t freeLoopbackPort() {
    // Binding to port 0 on loopback lets the kernel choose a free port. The socket closes on
    // return, so the port is free only at that moment.
    const UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        throw std::runtime_error("socket: " + errnoText(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot find a free port: " + errnoText(errno));
    }
    return ntohs(address.sin_port);
}

std::string readIfPresent(const std::filesystem::path& path) {
    std::error_code ignored;
    // Returns an empty string for a missing file, so error messages can include logs that were
    // never written.
    return std::filesystem::exists(path, ignored) ? readFile(path) : std::string();
}

}  // namespace

// --- TestCa ---

TestCa::TestCa()
    : name_(freshCaName()),
      caFile_(dir_ / "ca.pem"),
      certFile_(dir_ / "server.pem"),
      keyFile_(dir_ / "server.key") {
    // A config of our own, so the system's openssl.cnf cannot add or clash with extensions.
    writeFile(dir_ / "openssl.cnf", "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " +
                                        name_ + "\n" + kExtensions);
    // Every key is an EC P-256 key, the curve whose signature length hasFullLengthSignature
    // checks.
    const auto newKey = [](const std::string& file) {
        return std::vector<std::string>{
            "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", file};
    };
    const std::filesystem::path& dir = dir_.path();
    runOpenssl(newKey("ca.key"), dir);
    // The self-signed CA certificate is remade with a new serial until its signature has
    // full-length r and s.
    do {
        runOpenssl({"req", "-config", "openssl.cnf", "-x509", "-new", "-key", "ca.key",
                    "-sha256", "-days", "2", "-extensions", "ca", "-set_serial", randomSerial(),
                    "-out", "ca.pem"},
                   dir);
    } while (!hasFullLengthSignature(caFile_));
    runOpenssl(newKey("server.key"), dir);
    // The CSR's subject comes from -subj. The config file is needed only for its [req] settings.
    runOpenssl({"req", "-config", "openssl.cnf", "-new", "-key", "server.key", "-subj",
                "/CN=localhost", "-out", "server.csr"},
               dir);
    // The CA signs the server certificate with the [server] extensions, retrying like the CA loop
    // above.
    do {
        runOpenssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-set_serial", randomSerial(), "-days", "1", "-sha256", "-extfile",
                    "openssl.cnf", "-extensions", "server", "-out", "server.pem"},
                   dir);
    } while (!hasFullLengthSignature(certFile_));
}

// A function-local static is built once, on first use, and C++ makes that first construction
// thread-safe. Every test that calls this shares one CA and its files.
const TestCa& TestCa::shared() {
    static const TestCa ca;
    return ca;
}

// A second CA with a different name, for tests that need a certificate the shared CA did not
// issue.
const TestCa& TestCa::other() {
    static const TestCa ca;
    return ca;
}

// --- routes, generated bodies, recorded requests ---

std::string routesToJson(const Routes& routes) {
    // An object keyed by path, with ",\n" between entries and a final "}\n". Empty routes give
    // "{}\n".
    std::string out = "{";
    for (const auto& [path, route] : routes) {
        if (out.back() != '{') {
            out += ",\n";
        }
        appendJsonString(out, path);
        out += ':';
        appendRoute(out, route);
    }
    out += "}\n";
    return out;
}

std::string generatedBytes(std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Each byte depends only on its absolute offset, so any slice matches the same slice of
        // the whole body. For example, offset 0 gives 3, offset 1 gives 10, and offset 40 gives
        // (283 & 0xFF) = 27.
        bytes[i] = static_cast<char>(((offset + i) * 7 + 3) & 0xFF);
    }
    return bytes;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // Folds ASCII letters only. The name comparison is case-insensitive, and the first matching
    // header wins.
    const auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(),
                       [&lower](char a, char b) { return lower(a) == lower(b); })) {
            return value;
        }
    }
    return std::nullopt;
}

// --- TestHttpsServer ---

TestHttpsServer::TestHttpsServer(const Routes& routes, const TestCa& ca) : caFile_(ca.caFile()) {
    writeFile(dir_ / "routes.json", routesToJson(routes));
    const std::filesystem::path output = dir_ / "server-output.txt";
    // The server's stdout is piped so its first line can be read below; its other output goes to
    // server-output.txt for error messages.
    process_.emplace(kPython,
                     std::vector<std::string>{
                         kServerScript.string(), "--cert", ca.certFile().string(), "--key",
                         ca.keyFile().string(), "--routes", (dir_ / "routes.json").string(),
                         "--requests-log", (dir_ / "requests.jsonl").string(), "--exit-with-stdin"},
                     EnvironmentChanges{}, output,
                     ProcessStreams{.holdStdin = true, .pipeStdout = true});

    std::string line;
    const auto deadline = Clock::now() + kStartTimeout;
    // Reads until the first line feed, waiting at most until the deadline. Bytes after the line
    // feed in the same read are ignored.
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd watched{process_->stdoutFd(), POLLIN, 0};
        // Once the deadline has passed, ready becomes 0 without polling, which leads to the
        // timeout error below.
        const int ready =
            left.count() > 0 ? ::poll(&watched, 1, static_cast<int>(left.count())) : 0;
        // A signal interrupting poll is not a failure; the loop recomputes the remaining time and
        // waits again.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        char buffer[256];
        const ssize_t got = ready > 0 ? ::read(watched.fd, buffer, sizeof buffer) : 0;
        // A result of zero with ready > 0 means end of file, so the server exited; its exit
        // description then goes in the message.
        if (got <= 0) {
            process_->stop();
            throw std::runtime_error("the HTTPS test server did not start (" +
                                     (ready == 0 ? std::string("no port within the timeout")
                                                 : process_->exitDescription()) +
                                     "):\n" + readIfPresent(output));
        }
        line.append(buffer, static_cast<std::size_t>(got));
    }
    if (line.rfind("PORT ", 0) != 0) {
        throw std::runtime_error("unexpected first line from the HTTPS test server: " + line);
    }
    // The substring starts after "PORT "; stoul stops at the line feed, so "PORT 40123\n" gives
    // 40123.
    port_ = static_cast<std::uint16_t>(std::stoul(line.substr(5)));
}

TestHttpsServer::~TestHttpsServer() = default;

std::string TestHttpsServer::baseUrl() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> TestHttpsServer::requests() const {
    // The whole log is read and parsed again on each call, so the result always lists every
    // request from the start. A malformed line throws.
    const std::string log = readFile(dir_ / "requests.jsonl");
    std::vector<RecordedRequest> requests;
    std::size_t start = 0;
    // A line without its line feed is still being written; it shows up on the next call.
    for (std::size_t end = log.find('\n'); end != std::string::npos;
         start = end + 1, end = log.find('\n', start)) {
        requests.push_back(LogLineParser(std::string_view(log).substr(start, end - start)).parse());
    }
    return requests;
}

bool TestHttpsServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    // Checks before looking at the clock, so even a zero timeout returns true if enough requests
    // are already logged.
    while (requests().size() < count) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

std::string TestHttpsServer::serverOutput() const {
    return readIfPresent(dir_ / "server-output.txt");
}

// --- SilentListener ---

SilentListener::SilentListener() {
    // Non-blocking, so connections() can drain pending connections without waiting. If socket()
    // fails, errno in the message comes from it.
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (sock.get() < 0 || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(sock.get(), 16) != 0 ||
        ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on a loopback port: " + errnoText(errno));
    }
    port_ = ntohs(address.sin_port);
    // Ownership moves from the wrapper to fd_, which the destructor closes.
    fd_ = sock.release();
}

SilentListener::~SilentListener() {
    ::close(fd_);
}

std::size_t SilentListener::connections() {
    for (;;) {
        // Accepts until the queue is empty; with the non-blocking socket, accept4 then fails
        // instead of waiting. The count grows across calls.
        const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            return connections_;
        }
        ::close(accepted);
        ++connections_;
    }
}

// --- TinyProxy ---

TinyProxy::TinyProxy(std::optional<std::pair<std::string, std::string>> basicAuth) {
    const std::filesystem::path logFile = dir_ / "tinyproxy.log";
    std::string lastLog;
    // The port is free when we look but may be taken before tinyproxy binds it; then tinyproxy
    // exits and we try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt takes a new port, because a lost race on the previous one is the usual
        // reason to retry.
        port_ = freeLoopbackPort();
        // No ConnectPort line: tinyproxy then allows CONNECT to every port.
        std::string config = "Port " + std::to_string(port_) +
                             "\n"
                             "Listen 127.0.0.1\n"
                             "Allow 127.0.0.1\n"
                             "Timeout 600\n"
                             "MaxClients 100\n"
                             "LogLevel Info\n"
                             "LogFile \"" +
                             logFile.string() + "\"\n";
        if (basicAuth) {
            // The user name and password are written into the config as given, separated by a
            // space.
            config += "BasicAuth " + basicAuth->first + " " + basicAuth->second + "\n";
        }
        writeFile(dir_ / "tinyproxy.conf", config);
        // Removing the old log keeps an earlier attempt's "Accepting connections" from being read
        // as this one's.
        std::filesystem::remove(logFile);
        // Replacing process_ drops the process of any earlier attempt, which has already exited by
        // the time the loop repeats.
        process_.emplace(kTinyproxy,
                         std::vector<std::string>{"-d", "-c", (dir_ / "tinyproxy.conf").string()},
                         EnvironmentChanges{}, dir_ / "tinyproxy-output.txt",
                         ProcessStreams{.holdStdin = true});
        // tinyproxy logs this once it listens; the log is the only sign that it is tinyproxy,
        // not some other program, that holds the port.
        const auto deadline = Clock::now() + kStartTimeout;
        while (process_->running()) {
            if (readIfPresent(logFile).find("Accepting connections") != std::string::npos) {
                return;
            }
            if (Clock::now() >= deadline) {
                // A timeout is thrown at once and not retried. Only an exit of the process leads
                // to another attempt.
                throw std::runtime_error("tinyproxy did not listen within the timeout:\n" +
                                         readIfPresent(logFile));
            }
            std::this_thread::sleep_for(kPollStep);
        }
        // The last attempt's log and output become the message if all five attempts fail.
        lastLog = readIfPresent(logFile) + readIfPresent(dir_ / "tinyproxy-output.txt");
    }
    throw std::runtime_error("tinyproxy did not start:\n" + lastLog);
}

TinyProxy::~TinyProxy() = default;

std::string TinyProxy::address() const {
    // Host and port with no scheme, the form a proxy setting takes.
    return "127.0.0.1:" + std::to_string(port_);
}

std::string TinyProxy::log() const {
    return readIfPresent(dir_ / "tinyproxy.log");
}

bool TinyProxy::sawConnect(std::string_view hostAndPort) const {
    return log().find("CONNECT " + std::string(hostAndPort) + " HTTP/") != std::string::npos;
}

}  // namespace quorin::test
