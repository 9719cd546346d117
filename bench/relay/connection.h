#pragma once

// One relayed connection: the client's socket, the one to the target and a pipe each way. The
// target is connected one round trip after the client was accepted, the time the TCP handshake
// would have taken, and nothing the client sent reaches it before that. A reset or failed write
// on either side resets both sockets one delay later.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "link_clock.h"
#include "pipe.h"

namespace quorin::bench::relay {

// The two directions of the shared access link.
struct Link {
    LinkClock up;    // client to target
    LinkClock down;  // target to client
};

class Connection : public std::enable_shared_from_this<Connection>, private PipeOwner {
public:
    Connection(boost::asio::io_context& io, boost::asio::ip::tcp::socket client,
               boost::asio::ip::tcp::endpoint target, Link& link, const PipeSettings& settings);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start();

private:
    std::shared_ptr<void> keepAlive() override;
    void fail() override;
    void onConnected(boost::system::error_code error);
    void reset();

    const boost::asio::ip::tcp::endpoint target_;
    const PipeSettings settings_;
    boost::asio::ip::tcp::socket client_;
    boost::asio::ip::tcp::socket server_;
    boost::asio::steady_timer timer_;
    Pipe up_;
    Pipe down_;
    bool failed_ = false;
};

}  // namespace quorin::bench::relay
