/*
 * Relays one client through to a target. start waits twice settings_.delay before connecting to
 * the target, while the up pipe already reads from the client. Once connected, the down pipe
 * starts reading and both pipes write. fail stops both pipes and resets both sockets one delay
 * later, and every callback holds shared_from_this, so the object outlives its pending operations.
 * failed_ makes later callbacks do nothing.
 */
#include "connection.h"

#include <boost/asio/socket_base.hpp>
#include <utility>

namespace quorin::bench::relay {

namespace {

void setNoDelay(boost::asio::ip::tcp::socket& socket) {
    // Chunks go out when due; Nagle's algorithm must not hold a small one back.
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace

Connection::Connection(boost::asio::io_context& io, boost::asio::ip::tcp::socket client,
                       boost::asio::ip::tcp::endpoint target, Link& link,
                       const PipeSettings& settings)
    : target_(std::move(target)), settings_(settings), client_(std::move(client)), server_(io),
      timer_(io), up_(io, client_, server_, link.up, settings, *this),
      down_(io, server_, client_, link.down, settings, *this) {}

std::shared_ptr<void> Connection::keepAlive() {
    return shared_from_this();
}

void Connection::start() {
    setNoDelay(client_);
    // The same instant is when the connect timer fires and what up_.startReading is given.
    const auto connected = Clock::now() + 2 * settings_.delay;
    up_.startReading(connected);
    timer_.expires_at(connected);
    timer_.async_wait([this, life = shared_from_this()](boost::system::error_code error) {
        // A cancelled timer, or a failure in the meantime, means no connect is attempted.
        if (error || failed_) {
            return;
        }
        server_.async_connect(target_, [this, life](boost::system::error_code connectError) {
            onConnected(connectError);
        });
    });
}

void Connection::onConnected(boost::system::error_code error) {
    if (failed_) {
        return;
    }
    if (error) {
        // As a refused connection looks to a client: reset.
        reset();
        return;
    }
    setNoDelay(server_);
    up_.startWriting();
    down_.startReading(Clock::now());
    down_.startWriting();
}

void Connection::fail() {
    if (failed_) {
        return;
    }
    failed_ = true;
    up_.stop();
    down_.stop();
    timer_.cancel();
    // The cancelled wait is replaced, so the reset comes one delay after the failure.
    timer_.expires_after(settings_.delay);
    timer_.async_wait([this, life = shared_from_this()](boost::system::error_code) { reset(); });
}

void Connection::reset() {
    // Set here as well, so that after a direct reset from onConnected a later fail returns at
    // once.
    failed_ = true;
    // Linger 0: close sends a reset instead of an orderly end.
    for (auto* socket : {&client_, &server_}) {
        boost::system::error_code ignored;
        if (socket->is_open()) {
            socket->set_option(boost::asio::socket_base::linger(true, 0), ignored);
            socket->close(ignored);
        }
    }
}

}  // namespace quorin::bench::relay
