/*
 * Opens TLS connections to a service on the loopback address, leaves each at a chosen point, and
 * measures how long the service takes to close them. open binds a socket to the given loopback
 * source, takes it as far as its IdleKind says, and keeps it in connections_. timeUntilClosed and
 * get then work on a kept connection by index, and closeAll, also run by the destructor, drops
 * them all. One client context without certificate checks serves every connection, and oneRequest
 * speaks just enough HTTP/1.1 to read the body of a 200 that gives a Content-Length.
 */
#include "tests/service/idle_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorin::test {
namespace {

// Only a guard against a hang: the service answers a handshake in milliseconds.
constexpr timeval kPatience{10, 0};

// Builds an IPv4 socket address; port 0, as used for a source, lets the system pick one. Throws on
// text that is not a dotted IPv4 address.
sockaddr_in loopback(const std::string& address, unsigned short port) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr) != 1) {
        throw std::invalid_argument("not an IPv4 address: " + address);
    }
    return socketAddress;
}

// One send call: a short write counts as failure, and MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE.
bool sendAll(int fd, std::string_view bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// Appends what comes next on the connection; false when it ended.
bool readMore(SSL* ssl, std::string& answer) {
    char piece[4096];
    const int got = SSL_read(ssl, piece, sizeof piece);
    if (got <= 0) {
        return false;
    }
    answer.append(piece, static_cast<std::size_t>(got));
    return true;
}

// The length of the body that a response `header` announces, unless it is not a 200.
std::optional<std::size_t> bodyLength(std::string_view header) {
    constexpr std::string_view kLength = "\r\nContent-Length: ";
    const std::size_t at = header.find(kLength);
    // Only a header starting "HTTP/1.1 200 " with this exact spelling of Content-Length counts;
    // stoul reads the digits and stops at the CR, so "\r\nContent-Length: 2\r\n" gives 2.
    if (!header.starts_with("HTTP/1.1 200 ") || at == std::string_view::npos) {
        return std::nullopt;
    }
    return std::stoul(std::string(header.substr(at + kLength.size())));
}

// Sends a GET for `target` and reads its answer to the end; the body of a 200, or nothing.
std::optional<std::string> oneRequest(SSL* ssl, std::string_view target) {
    // HTTP/1.1 with no "Connection: close", so the service may keep the connection open for
    // another request.
    const std::string request =
        "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) !=
        static_cast<int>(request.size())) {
        return std::nullopt;
    }
    std::string answer;
    std::size_t headerEnd = std::string::npos;
    while ((headerEnd = answer.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore(ssl, answer)) {
            return std::nullopt;
        }
    }
    headerEnd += 4;
    const std::optional<std::size_t> length =
        bodyLength(std::string_view(answer).substr(0, headerEnd));
    if (!length) {
        return std::nullopt;
    }
    // Reads until the whole announced body is there; /healthz answering "ok" gives "ok".
    while (answer.size() < headerEnd + *length) {
        if (!readMore(ssl, answer)) {
            return std::nullopt;
        }
    }
    return answer.substr(headerEnd);
}

}  // namespace

// Returns 0 when the limits cannot be read, the hard limit when the soft one was raised to it, and
// otherwise the soft limit as it was, whether it already equalled the hard limit or could not be
// raised.
rlim_t raiseOpenFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            return raised.rlim_cur;
        }
    }
    return limit.rlim_cur;
}

IdleConnections::IdleConnections() : context_(SSL_CTX_new(TLS_client_method())) {
    if (!context_) {
        throw std::runtime_error("SSL_CTX_new failed");
    }
    // The peer's identity does not matter to a client that only means to hold a connection.
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
}

IdleConnections::~IdleConnections() {
    closeAll();
}

bool IdleConnections::open(unsigned short port, const std::string& sourceAddress, IdleKind kind) {
    Connection connection;
    // Owned by the connection from here, so each early false return closes the socket along with
    // it.
    connection.fd = service::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = connection.fd.get();
    if (fd < 0) {
        return false;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kPatience, sizeof kPatience);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kPatience, sizeof kPatience);
    // Binding a chosen 127.x.y.z source before connect makes the service see the connection come
    // from that address; the send and receive timeouts set above keep blocking sends and reads
    // from hanging.
    const sockaddr_in source = loopback(sourceAddress, 0);
    const sockaddr_in target = loopback("127.0.0.1", port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        return false;
    }
    switch (kind) {
        case IdleKind::Silent:
            break;
        case IdleKind::PartHandshake:
            // A handshake record header and the ClientHello's type, and not a byte more.
            if (!sendAll(fd, std::string_view("\x16\x03\x01\x02\x00\x01", 6))) {
                return false;
            }
            break;
        case IdleKind::AfterHandshake:
        case IdleKind::PartHeader:
        case IdleKind::AfterRequest: {
            connection.ssl.reset(SSL_new(context_.get()));
            if (!connection.ssl || SSL_set_fd(connection.ssl.get(), fd) != 1 ||
                SSL_connect(connection.ssl.get()) != 1) {
                return false;
            }
            // A request line and a Host header without the blank line that ends the header, so the
            // service waits for the rest.
            constexpr std::string_view kPart =
                "GET /dl/files?machineid=m&refid=demo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            if (kind == IdleKind::PartHeader &&
                SSL_write(connection.ssl.get(), kPart.data(), static_cast<int>(kPart.size())) !=
                    static_cast<int>(kPart.size())) {
                return false;
            }
            if (kind == IdleKind::AfterRequest &&
                oneRequest(connection.ssl.get(), "/healthz") != "ok") {
                return false;
            }
            break;
        }
    }
    connections_.push_back(std::move(connection));
    return true;
}

std::optional<std::chrono::steady_clock::duration> IdleConnections::timeUntilClosed(
    std::size_t index, std::optional<std::chrono::milliseconds> trickle,
    std::chrono::seconds limit) {
    Connection& connection = connections_.at(index);
    const int fd = connection.fd.get();
    const auto started = std::chrono::steady_clock::now();
    // With a trickle of 200 ms, poll waits 200 ms and a byte is sent each time it times out;
    // without one, it waits 1000 ms a round only to check the limit again.
    const int interval =
        static_cast<int>(trickle.value_or(std::chrono::milliseconds(1000)).count());
    while (std::chrono::steady_clock::now() - started < limit) {
        pollfd ready{fd, POLLIN, 0};
        const int events = ::poll(&ready, 1, interval);
        if (events > 0) {
            // Whatever comes is drained unread (a session ticket, an alert) until the end.
            char drained[4096];
            // Raw recv drains TLS records too, without passing them to the TLS state; 0 or an
            // error means the service closed the connection.
            if (::recv(fd, drained, sizeof drained, 0) <= 0) {
                return std::chrono::steady_clock::now() - started;
            }
            continue;
        }
        if (events == 0 && trickle) {
            const bool sent =
                connection.ssl ? SSL_write(connection.ssl.get(), "a", 1) == 1 : sendAll(fd, "a");
            if (!sent) {
                return std::chrono::steady_clock::now() - started;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> IdleConnections::get(std::size_t index, std::string_view target) {
    Connection& connection = connections_.at(index);
    // Connections without TLS, Silent and PartHandshake, give nothing.
    return connection.ssl ? oneRequest(connection.ssl.get(), target) : std::nullopt;
}

void IdleConnections::closeAll() {
    connections_.clear();
}

}  // namespace quorin::test
