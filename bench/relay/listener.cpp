/*
 * Runs one accept at a time in a loop. Each accepted socket becomes a Connection to the fixed
 * target, sharing the link and settings, and the next accept is armed at once. A failed accept
 * waits 50 ms before the next try.
 */
#include "listener.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <utility>

namespace quorin::bench::relay {

Listener::Listener(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& listen,
                   boost::asio::ip::tcp::endpoint target, Link& link,
                   const PipeSettings& settings)
    : io_(io), acceptor_(io, listen), pause_(io), target_(std::move(target)), link_(link),
      settings_(settings) {}

unsigned short Listener::port() const {
    return acceptor_.local_endpoint().port();
}

void Listener::start() {
    acceptor_.async_accept(
        [this](boost::system::error_code error, boost::asio::ip::tcp::socket socket) {
            onAccept(error, std::move(socket));
        });
}

void Listener::onAccept(boost::system::error_code error, boost::asio::ip::tcp::socket socket) {
    // Aborted means the acceptor was cancelled or closed, so the loop ends instead of arming
    // another accept.
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    if (error) {
        // Out of descriptors, most likely: accepting again at once would spin.
        std::cerr << "latency_relay: accept on port " << port() << ": " << error.message()
                  << "\n";
        pause_.expires_after(std::chrono::milliseconds(50));
        pause_.async_wait([this](boost::system::error_code) { start(); });
        return;
    }
    // No pointer is kept here: once it is started, the Listener forgets each connection.
    std::make_shared<Connection>(io_, std::move(socket), target_, link_, settings_)->start();
    start();
}

}  // namespace quorin::bench::relay
