#include "service/server.h"

#include <boost/asio/post.hpp>
#include <csignal>
#include <thread>
#include <vector>

#include "service/access_log.h"
#include "service/session.h"

namespace quorin::service {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

constexpr std::chrono::milliseconds kAcceptPause{100};

}  // namespace

Server::Server(const ServerSettings& settings, net::ssl::context& tls,
               const RequestHandler& handler)
    : context_(static_cast<int>(settings.threads)),
      tls_(tls),
      handler_(handler),
      settings_(settings),
      strand_(net::make_strand(context_)),
      acceptor_(strand_),
      signals_(strand_, SIGINT, SIGTERM),
      acceptPause_(strand_) {
    const tcp::endpoint endpoint(settings.address, settings.port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(net::socket_base::max_listen_connections);
}

unsigned short Server::port() const {
    return acceptor_.local_endpoint().port();
}

void Server::run() {
    signals_.async_wait([this](const boost::system::error_code& error, int signal) {
        if (!error) {
            logMessage("stopping on signal " + std::to_string(signal));
            stop();
        }
    });
    accept();
    std::vector<std::thread> pool;
    for (unsigned index = 1; index < settings_.threads; ++index) {
        pool.emplace_back([this] { context_.run(); });
    }
    context_.run();
    for (std::thread& thread : pool) {
        thread.join();
    }
}

void Server::stop() {
    net::post(strand_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        signals_.cancel(ignored);
        context_.stop();
    });
}

void Server::accept() {
    acceptor_.async_accept(net::make_strand(context_),
                           [this](boost::system::error_code error, tcp::socket socket) {
                               onAccept(error, std::move(socket));
                           });
}

void Server::onAccept(boost::system::error_code error, tcp::socket socket) {
    if (error == net::error::operation_aborted) {
        return;
    }
    if (error) {
        logMessage("accept failed: " + error.message());
        acceptPause_.expires_after(kAcceptPause);
        acceptPause_.async_wait([this](boost::system::error_code waitError) {
            if (!waitError) {
                accept();
            }
        });
        return;
    }
    // A reply goes out as headers then body; with Nagle's rule the body would wait for the
    // client's delayed acknowledgement of the headers, some 40 ms per small file.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(std::move(socket), tls_, handler_, settings_.timeout)->start();
    accept();
}

}  // namespace quorin::service
