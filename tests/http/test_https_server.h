#pragma once

// Test fixtures for the HTTPS transport: a certificate authority made at test time, a scripted
// HTTPS server (tests/http/https_test_server.py) that can misbehave on purpose, a local
// tinyproxy to tunnel through, and a silent port that tells whether anything tried to connect.
// Each fixture owns its files, sockets and processes and stops them when it goes out of scope.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/test_util/owned_process.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A CA and a server certificate it signed, for IP 127.0.0.1 and DNS localhost, valid for a
// day. Made with /usr/bin/openssl (EC P-256 keys).
class TestCa {
public:
    // Makes a fresh CA with a name of its own; unrelated to every other TestCa.
    TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The CA for the test process, made on first use: servers use it unless told otherwise.
    static const TestCa& shared();
    // A second CA for the process, unrelated to shared(): a server using it is "not signed by
    // a trusted root" for a client that trusts shared().
    static const TestCa& other();

    const std::filesystem::path& caFile() const { return caFile_; }  // PEM, to trust
    const std::filesystem::path& certFile() const { return certFile_; }
    const std::filesystem::path& keyFile() const { return keyFile_; }
    const std::string& name() const { return name_; }  // the CA's common name

private:
    TempDir dir_;
    std::string name_;
    std::filesystem::path caFile_;
    std::filesystem::path certFile_;
    std::filesystem::path keyFile_;
};

// How the server answers requests for one path. Texts are bytes, sent as they are. Without a
// body field the body is empty. Meant for designated initialisers: Route{.bodySize = 1000,
// .cutAfter = 10}; every member has an initialiser so that GCC does not warn about the rest.
struct Route {
    int status = 200;      // 302 when `redirect` is set and this is left at 200
    std::string reason{};  // empty: the standard phrase for the status
    HeaderList headers{};  // sent in this order; Content-Length is added unless given here
    std::optional<std::string> body{};
    std::optional<std::filesystem::path> bodyFile{};
    // That many bytes, byte i being (i*7+3) & 0xFF (see generatedBytes()); streamed, so any
    // size works.
    std::optional<std::uint64_t> bodySize{};
    bool ranges = true;    // honour "Range: bytes=..." on 200 answers; false sends the whole body
    bool chunked = false;  // Transfer-Encoding: chunked instead of Content-Length
    // Close the connection after this many body bytes, with the full length announced.
    std::optional<std::uint64_t> cutAfter{};
    bool hang = false;  // read the request, then send nothing and keep the connection open
    // Send the headers and this many body bytes, then stall with the connection open.
    std::optional<std::uint64_t> hangAfter{};
    // Send the body at about this many bytes a second, in pieces of a twentieth of a second's
    // worth, for a client's progress to show; ranges, cutAfter and hangAfter are paced alike.
    // The server stops sending as soon as the client closes the connection.
    std::optional<std::uint64_t> bytesPerSecond{};
    std::optional<std::string> raw{};  // the whole response, byte for byte; then close
    std::vector<std::pair<int, std::string>> interim{};  // e.g. {103, "Early Hints"}, sent first
    std::optional<std::string> redirect{};               // Location
    // 401 with {"token":"UNAUTHORIZED",...} unless Basic credentials match.
    std::optional<std::pair<std::string, std::string>> requireBasic{};
    // Answers for the following requests to the same path: the n-th request gets the n-th of
    // (this route, then...), the last one answers all later requests.
    std::vector<Route> then{};
};

// Request path without query -> route. Other paths get 404 with a small HTML body.
using Routes = std::map<std::string, Route>;

// The routes as the server reads them: JSON, with every byte outside printable ASCII written
// as \u00XX.
std::string routesToJson(const Routes& routes);

// Bytes [offset, offset + size) of a Route::bodySize body.
std::string generatedBytes(std::uint64_t offset, std::size_t size);

// A request as the server received it.
struct RecordedRequest {
    std::uint64_t connection = 0;  // the same number for requests on one connection
    std::string method;
    std::string target;   // path with query
    std::string version;  // "HTTP/1.1"
    HeaderList headers;   // as received, in order
    std::string body;

    // The first header of that name (compared without case), if any.
    std::optional<std::string> header(std::string_view name) const;
};

// The scripted HTTPS server, running while the object lives. It serves the certificate of
// `ca`, which must outlive it.
class TestHttpsServer {
public:
    explicit TestHttpsServer(const Routes& routes, const TestCa& ca = TestCa::shared());
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;
    ~TestHttpsServer();

    std::uint16_t port() const { return port_; }
    std::string baseUrl() const;  // "https://127.0.0.1:PORT"
    std::string url(std::string_view pathAndQuery) const {
        return baseUrl() + std::string(pathAndQuery);
    }
    const std::filesystem::path& caFile() const { return caFile_; }  // the CA to trust

    // Every request received so far, oldest first. A request is recorded before it is
    // answered.
    std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests have arrived; false on timeout.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    std::string serverOutput() const;  // what the server wrote to stderr, for failure messages

private:
    std::filesystem::path caFile_;
    TempDir dir_;
    std::optional<OwnedProcess> process_;
    std::uint16_t port_ = 0;
};

// A loopback TCP port that is listened on and never answered. A URL pointing at it shows whether
// a client tried to reach it at all: the kernel completes a client's connection on its own, so a
// connection made before a transfer ended is waiting here when the test looks.
class SilentListener {
public:
    SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    ~SilentListener();

    std::uint16_t port() const { return port_; }
    // How many connections have arrived so far (each is taken and closed).
    std::size_t connections();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::size_t connections_ = 0;
};

// Debian's tinyproxy on a free loopback port, accepting CONNECT to any port from 127.0.0.1.
class TinyProxy {
public:
    // With `basicAuth`, clients must send Proxy-Authorization with these credentials.
    explicit TinyProxy(std::optional<std::pair<std::string, std::string>> basicAuth = {});
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;
    ~TinyProxy();

    std::uint16_t port() const { return port_; }
    std::string address() const;  // "127.0.0.1:PORT"
    std::string log() const;      // its log so far; "CONNECT host:port" shows a tunnel request
    // Whether it was asked to tunnel to host:port ("127.0.0.1:443").
    bool sawConnect(std::string_view hostAndPort) const;

private:
    TempDir dir_;
    std::optional<OwnedProcess> process_;
    std::uint16_t port_ = 0;
};

}  // namespace quorin::test
