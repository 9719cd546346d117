/*
 * Runs one TLS connection through handshake, request reads, handling, piecewise writes and then
 * either the next request or a TLS shutdown. Each step starts an asynchronous operation whose
 * handler holds shared_from_this(), so the session stays alive exactly while some operation or
 * posted task still refers to it. Before each wait the code re-arms the lowest layer's time-out:
 * the header time-out for the handshake, header reads and shutdown, and the idle time-out for
 * awaiting a request and for each written piece. The membership is told reading, waiting or
 * closing as the session moves between these phases. pending_ keeps the response and its
 * serializer alive across write pieces.
 */
#include "service/session.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "service/http_date.h"

namespace quorin::service {
namespace {

std::string peerText(const net::ip::tcp::socket& socket) {
    beast::error_code error;
    const net::ip::tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) {
        return "-";
    }
    const std::string address = peer.address().to_string();
    const std::string port = std::to_string(peer.port());
    return peer.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

// What is read at first while waiting for a request: enough for a whole downloader's request,
// small enough that thousands of waiting connections cost little.
constexpr std::size_t kFirstRead = 512;

// Any error in Beast's HTTP category counts as unreadable input, header_limit included. Socket
// errors and time-outs belong to other categories and return false here.
bool isParseError(const beast::error_code& error) {
    return error.category() == make_error_code(http::error::bad_target).category();
}

// The same response without its body, for HEAD; Content-Length stays as the full reply's.
template <class Body>
http::response<http::empty_body> headerOnly(http::response<Body>&& response) {
    // Only the header is moved into the new message, so every field set on the full reply is kept
    // and the body is dropped.
    return http::response<http::empty_body>(std::move(response.base()));
}

}  // namespace

// peer_ is computed from stream_ in the initializer list, which works because stream_ is declared
// before peer_ and is therefore built first.
Session::Session(net::ip::tcp::socket socket, const SessionContext& context)
    : stream_(beast::tcp_stream(std::move(socket)), context.tls),
      context_(context),
      handler_(context.handler),
      peer_(peerText(beast::get_lowest_layer(stream_).socket())) {}

// The membership is stored before any I/O, so the registry can treat the session as one of its
// connections from the handshake on.
void Session::start(ConnectionRegistry::Membership membership) {
    membership_ = std::move(membership);
    beast::get_lowest_layer(stream_).expires_after(context_.timeouts.header);
    stream_.async_handshake(net::ssl::stream_base::server,
                            beast::bind_front_handler(&Session::onHandshake, shared_from_this()));
}

void Session::closeForRoom() {
    // Posting onto the session's own executor means the flag and the close are ordered with the
    // handlers. onHandshake can then tell this deliberate close from a client's failure.
    net::post(stream_.get_executor(), [self = shared_from_this()] {
        self->closedForRoom_ = true;
        beast::get_lowest_layer(self->stream_).close();
    });
}

void Session::countTimeout(const beast::error_code& error) {
    if (error == beast::error::timeout) {
        context_.metrics.countTimeout();
    }
}

void Session::onHandshake(beast::error_code error) {
    if (error) {
        if (closedForRoom_) {
            return;
        }
        context_.metrics.countHandshakeFailure();
        countTimeout(error);
        // Failed handshakes are logged only when the throttle admits a line. The admitted line
        // also carries heldBackNote's text for the value admit returned.
        if (const auto heldBack = context_.handshakeLog.admit(std::chrono::steady_clock::now())) {
            logMessage("TLS handshake with " + peer_ + " failed: " + error.message() +
                           heldBackNote(*heldBack, "failed"),
                       LogLevel::Warning);
        }
        return;
    }
    // A new connection is for a request: its first must come within the header time-out.
    readRequest();
}

void Session::awaitRequest() {
    // With keep-alive, the previous read may already hold the start of the next request. That
    // request is then read under the header time-out straight away.
    if (buffer_.size() > 0) {
        readRequest();  // the client sent it already
        return;
    }
    beast::get_lowest_layer(stream_).expires_after(context_.timeouts.idle);
    // Until the first bytes come, only up to 512 bytes are read under the idle time-out.
    // readRequest then switches to the header time-out for the rest of the header.
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            beast::bind_front_handler(&Session::onFirstBytes, shared_from_this()));
}

void Session::onFirstBytes(beast::error_code error, std::size_t bytes) {
    // Committed before the error checks so the buffer matches exactly what arrived, even when the
    // read also failed.
    buffer_.commit(bytes);
    if (error == net::error::eof) {
        shutdown();
        return;
    }
    if (error) {
        countTimeout(error);
        return;
    }
    readRequest();
}

void Session::readRequest() {
    membership_.reading();
    // A request_parser reads a single message, so each request gets a fresh parser with the 8 KiB
    // header limit applied. Any previous response is dropped first.
    pending_.emplace<std::monostate>();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    beast::get_lowest_layer(stream_).expires_after(context_.timeouts.header);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::onRead, shared_from_this()));
}

void Session::onRead(beast::error_code error, std::size_t) {
    // The client closed cleanly between requests, so the TLS session is closed in turn rather than
    // just dropped.
    if (error == http::error::end_of_stream) {
        shutdown();
        return;
    }
    if (error) {
        // A client that sent something unreadable is told why; one that went silent or
        // broke the connection is simply let go.
        if (isParseError(error)) {
            answerUnreadable(error);
        }
        countTimeout(error);
        return;
    }
    if (!membership_.busy()) {
        return;  // closed to make room a moment ago; the socket goes with the session
    }
    started_ = std::chrono::steady_clock::now();
    const Request& request = parser_->get();
    // These are copied because parser_ is replaced when the next request is read, while the log
    // line is written only after the response is done.
    route_ = routeOf(request.target());
    method_ = std::string(request.method_string());
    target_ = std::string(request.target());
    keepAlive_ = request.keep_alive();
    // A listing may be answered later from a digest thread: the answer is brought back onto
    // this connection's strand, and the connection lives until then. No time-out runs while it
    // waits (nothing is read or written); the handler bounds the wait.
    handler_.handle(
        request, [self = shared_from_this(), headOnly = request.method() == http::verb::head,
                  version = request.version()](Response response) {
            // The callback may run on another thread, so the reply is posted back onto the
            // session's executor before any of its state is touched.
            net::post(self->stream_.get_executor(),
                      [self, headOnly, version, response = std::move(response)]() mutable {
                          self->respond(std::move(response), headOnly, version);
                      });
        });
}

void Session::answerUnreadable(beast::error_code error) {
    if (!membership_.busy()) {
        return;
    }
    started_ = std::chrono::steady_clock::now();
    route_ = Route::Unreadable;
    method_ = "-";
    target_.clear();
    // After an unreadable request the parser's position in the stream is unknown, so the
    // connection is closed once the error reply is written.
    keepAlive_ = false;
    const bool tooLarge = error == http::error::header_limit;
    // The request's own version is unknown, so the reply uses HTTP/1.1 (11) and is never
    // header-only.
    respond(tooLarge ? errorResponse(http::status::request_header_fields_too_large,
                                     tokens::kHeaderTooLarge, "the request header is too large")
                     : errorResponse(http::status::bad_request, tokens::kBadRequest,
                                     "the request could not be read: " + error.message()),
            false, 11);
}

template <class Body>
void Session::emplaceResponse(http::response<Body>&& response, bool headOnly) {
    // The Pending is built in place inside the variant. Its serializer binds to the message member
    // by reference, so the Pending must stay where it was built until the write ends.
    if (headOnly) {
        pending_.emplace<Pending<http::empty_body>>(headerOnly(std::move(response)));
    } else {
        pending_.emplace<Pending<Body>>(std::move(response));
    }
}

void Session::respond(Response response, bool headOnly, unsigned version) {
    // The status is read before the message is moved into pending_, because the log line needs it
    // afterwards.
    std::visit(
        [&](auto& message) {
            message.version(version);
            message.keep_alive(keepAlive_);
            message.set(http::field::server, "quorin-cloud-service");
            message.set(http::field::date, formatHttpDate(std::time(nullptr)));
            status_ = message.result_int();
            emplaceResponse(std::move(message), headOnly);
        },
        response);
    // written_ restarts at zero for each response, so the log counts only this response's bytes.
    written_ = 0;
    writeSome();
}

void Session::writeSome() {
    // The idle time-out is re-armed for every piece. A large file may therefore take any total
    // time as long as each piece is taken within the time-out.
    beast::get_lowest_layer(stream_).expires_after(context_.timeouts.idle);
    std::visit(
        [this](auto& pending) {
            // With no response pending nothing is written, and no handler keeps the session alive.
            if constexpr (!std::is_same_v<std::decay_t<decltype(pending)>, std::monostate>) {
                http::async_write_some(
                    stream_, pending.serializer,
                    beast::bind_front_handler(&Session::onWrite, shared_from_this()));
            }
        },
        pending_);
}

bool Session::responseDone() {
    return std::visit(
        [](auto& pending) {
            // An empty slot counts as done, so onWrite never writes again once pending_ is reset.
            if constexpr (std::is_same_v<std::decay_t<decltype(pending)>, std::monostate>) {
                return true;
            } else {
                return pending.serializer.is_done();
            }
        },
        pending_);
}

void Session::onWrite(beast::error_code error, std::size_t bytes) {
    // Bytes are added before the error check, so a broken transfer still logs how much was sent,
    // marked as not completed.
    written_ += bytes;
    if (error) {
        logResponse(false);
        countTimeout(error);
        return;
    }
    if (!responseDone()) {
        writeSome();
        return;
    }
    logResponse(true);
    // keepAlive_ comes from the request, or is false after an unreadable one. Clearing pending_
    // before waiting frees the finished response's body while the connection idles.
    if (keepAlive_) {
        pending_.emplace<std::monostate>();
        membership_.waiting();
        awaitRequest();
    } else {
        shutdown();
    }
}

void Session::logResponse(bool completed) const {
    logRequest({peer_, method_, target_, status_, written_,
                std::chrono::steady_clock::now() - started_, completed});
    context_.metrics.countResponse(route_, status_, written_, completed);
}

void Session::shutdown() {
    pending_.emplace<std::monostate>();
    membership_.closing();
    // The header time-out bounds the close_notify exchange, so a client that stops answering
    // cannot hold the session open.
    beast::get_lowest_layer(stream_).expires_after(context_.timeouts.header);
    // Whatever the outcome, the connection is closed when the last handler lets go of the
    // session.
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) {});
}

}  // namespace quorin::service
