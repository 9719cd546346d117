#pragma once

// Connections that a hostile client opens to the service and then leaves idle, to see whether
// they lock out everybody else.

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/unique_fd.h"

namespace quorin::test {

// How far an idle connection gets before it goes quiet.
enum class IdleKind {
    Silent,          // TCP only; nothing sent, so the service waits in the TLS handshake
    PartHandshake,   // the first bytes of a TLS ClientHello record
    AfterHandshake,  // a finished TLS handshake, then nothing
    PartHeader,      // a finished TLS handshake and a request header without its end
    AfterRequest,    // a finished TLS handshake and one request answered, kept alive
};

// Raises this process's soft limit of open files to the hard limit; the soft limit now in force.
rlim_t raiseOpenFilesLimit();

class IdleConnections {
  public:
    IdleConnections();
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;
    ~IdleConnections();

    // Connects to 127.0.0.1:`port` from `sourceAddress` (any 127.x.y.z) and takes the
    // connection as far as `kind` says. False when that fails; the connection is then dropped.
    bool open(unsigned short port, const std::string& sourceAddress, IdleKind kind);

    std::size_t size() const { return connections_.size(); }

    // Waits until the service closes connection `index`, sending one more byte of a request
    // header every `trickle` meanwhile when given (as a client that tries to hold the
    // connection does). How long that took, or empty when it was still open after `limit`.
    // Safe for different connections on different threads.
    std::optional<std::chrono::steady_clock::duration> timeUntilClosed(
        std::size_t index, std::optional<std::chrono::milliseconds> trickle,
        std::chrono::seconds limit);

    // Sends one more request on connection `index` (one that finished its handshake) and
    // reads the answer: its body when it is a 200, nothing when it is not or the service had
    // closed the connection. A client holding connections this way has proven nothing but that
    // it can complete a request.
    std::optional<std::string> get(std::size_t index, std::string_view target);

    // Closes them all without a word, as a client that goes away does.
    void closeAll();

  private:
    struct ContextDeleter {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };
    struct SslDeleter {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    struct Connection {
        // Declared first so it is closed last, after the TLS state that uses it.
        service::UniqueFd fd;
        std::unique_ptr<SSL, SslDeleter> ssl;
    };

    std::unique_ptr<SSL_CTX, ContextDeleter> context_;
    std::vector<Connection> connections_;
};

}  // namespace quorin::test
