#pragma once

// Accepts connections on one port of the loopback address and relays each to one target.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "connection.h"

namespace quorin::bench::relay {

class Listener {
public:
    // Binds and listens at once (port 0: any free port); throws boost::system::system_error.
    Listener(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& listen,
             boost::asio::ip::tcp::endpoint target, Link& link, const PipeSettings& settings);

    unsigned short port() const;
    void start();

private:
    void onAccept(boost::system::error_code error, boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer pause_;
    const boost::asio::ip::tcp::endpoint target_;
    Link& link_;
    const PipeSettings settings_;
};

}  // namespace quorin::bench::relay
