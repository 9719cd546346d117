#pragma once

// One client connection: the TLS handshake, then requests read and answered one after another
// for as long as the client keeps the connection alive.
//
// A client gets little time for what costs it nothing: the TLS handshake, the first request's
// header, and a later request's header once its first bytes came, must each be done within the
// header time-out, so a client that trickles bytes (one every few seconds, to hold the
// connection) is let go soon. Waiting for the next request on a kept-alive connection, and
// every piece of a response written, may take the longer time-out, so a file takes as long as
// it takes while the client keeps reading.
//
// The connection is a member of the server's ConnectionRegistry from start to end: unproven
// until a request comes whole (and again while a next one is coming, or while it closes), busy
// while it is answered, waiting between requests. Unless busy, the registry may close it to
// make room.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "service/access_log.h"
#include "service/connection_registry.h"
#include "service/metrics.h"
#include "service/request_handler.h"

namespace quorin::service {

namespace net = boost::asio;
namespace beast = boost::beast;

// Largest request header block accepted; the downloader's requests need well under 1 KiB.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;

struct SessionTimeouts {
    std::chrono::seconds header{10};  // the TLS handshake; a request header from its first bytes
    std::chrono::seconds idle{30};    // waiting for the next request; each piece written
};

// What every session of a server shares; it outlives them all.
struct SessionContext {
    net::ssl::context& tls;
    const RequestHandler& handler;
    Metrics& metrics;
    LogThrottle& handshakeLog;  // failed handshakes are a client's doing, so their lines are paced
    SessionTimeouts timeouts;
};

class Session final : public std::enable_shared_from_this<Session>,
                      public ConnectionRegistry::Closable {
  public:
    // `socket` must use a strand (or other serialising executor) of its own.
    Session(net::ip::tcp::socket socket, const SessionContext& context);

    void start(ConnectionRegistry::Membership membership);

    // Closes the socket on the session's strand; whatever was pending then ends with an error
    // and the session goes with its last handler.
    void closeForRoom() override;

  private:
    // A response being written and the serializer that writes it.
    template <class Body>
    struct Pending {
        explicit Pending(http::response<Body>&& response) : message(std::move(response)) {}
        http::response<Body> message;
        http::serializer<false, Body> serializer{message};
    };
    using PendingResponse = std::variant<std::monostate, Pending<http::string_body>,
                                         Pending<FileBody>, Pending<http::empty_body>>;

    void onHandshake(beast::error_code error);
    void awaitRequest();
    void onFirstBytes(beast::error_code error, std::size_t bytes);
    void readRequest();
    void onRead(beast::error_code error, std::size_t);
    void answerUnreadable(beast::error_code error);
    void respond(Response response, bool headOnly, unsigned version);
    template <class Body>
    void emplaceResponse(http::response<Body>&& response, bool headOnly);
    void writeSome();
    void onWrite(beast::error_code error, std::size_t bytes);
    bool responseDone();
    void logResponse(bool completed) const;
    void shutdown();
    void countTimeout(const beast::error_code& error);

    beast::ssl_stream<beast::tcp_stream> stream_;
    const SessionContext& context_;
    const RequestHandler& handler_;
    std::string peer_;
    ConnectionRegistry::Membership membership_;
    bool closedForRoom_ = false;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    PendingResponse pending_;

    // About the request being answered, for its log line.
    Route route_ = Route::Other;
    std::string method_;
    std::string target_;
    unsigned status_ = 0;
    std::uint64_t written_ = 0;
    std::chrono::steady_clock::time_point started_;
    bool keepAlive_ = false;
};

}  // namespace quorin::service
