#pragma once

// One client connection: the TLS handshake, then requests read and answered one after another
// for as long as the client keeps the connection alive.
//
// Every step (handshake, reading a request, each piece of a response written, the closing TLS
// shutdown) must finish within the configured time-out, so a stalled or silent client loses its
// connection instead of holding resources. Writing a large file is a series of such steps,
// so a file takes as long as it takes while the client keeps reading.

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

#include "service/request_handler.h"

namespace quorin::service {

namespace net = boost::asio;
namespace beast = boost::beast;

// Largest request header block accepted; the downloader's requests need well under 1 KiB.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;

class Session : public std::enable_shared_from_this<Session> {
  public:
    // `socket` must use a strand (or other serialising executor) of its own.
    Session(net::ip::tcp::socket socket, net::ssl::context& tls, const RequestHandler& handler,
            std::chrono::seconds timeout);

    void start();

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

    beast::ssl_stream<beast::tcp_stream> stream_;
    const RequestHandler& handler_;
    const std::chrono::seconds timeout_;
    std::string peer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    PendingResponse pending_;

    // About the request being answered, for its log line.
    std::string method_;
    std::string target_;
    unsigned status_ = 0;
    std::uint64_t written_ = 0;
    std::chrono::steady_clock::time_point started_;
    bool keepAlive_ = false;
};

}  // namespace quorin::service
