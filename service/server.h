#pragma once

// The listening socket and the threads that serve it. All connections share one io_context
// run by a pool of threads; each connection runs on a strand of its own, so its handlers never
// run concurrently while different connections proceed in parallel.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>

#include "service/request_handler.h"

namespace quorin::service {

struct ServerSettings {
    boost::asio::ip::address address;
    unsigned short port = 0;  // 0: any free port
    unsigned threads = 1;
    std::chrono::seconds timeout{30};
};

class Server {
  public:
    // Binds and listens at once; throws boost::system::system_error when that fails.
    Server(const ServerSettings& settings, boost::asio::ssl::context& tls,
           const RequestHandler& handler);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The port the server listens on, also when the settings asked for any free port.
    unsigned short port() const;

    // Serves until stop() is called or SIGINT or SIGTERM arrives; returns when every thread
    // of the pool has ended.
    void run();

    // Safe from any thread.
    void stop();

  private:
    void accept();
    void onAccept(boost::system::error_code error, boost::asio::ip::tcp::socket socket);

    boost::asio::io_context context_;
    boost::asio::ssl::context& tls_;
    const RequestHandler& handler_;
    const ServerSettings settings_;
    // The acceptor, the signal set and the pause timer are used from this strand only.
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::signal_set signals_;
    // Paces new accepts after an accept error such as running out of file descriptors.
    boost::asio::steady_timer acceptPause_;
};

}  // namespace quorin::service
