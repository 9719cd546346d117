#pragma once

// The listening socket and the threads that serve it. All connections share one io_context
// run by a pool of threads; each connection runs on a strand of its own, so its handlers never
// run concurrently while different connections proceed in parallel.
//
// Accepting never waits: a new connection is admitted by the ConnectionRegistry (which may
// close one that is not answering a request to make room) or closed at once.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>

#include "service/access_log.h"
#include "service/connection_registry.h"
#include "service/memory_return.h"
#include "service/metrics.h"
#include "service/request_handler.h"
#include "service/session.h"

namespace quorin::service {

struct ServerSettings {
    boost::asio::ip::address address;
    unsigned short port = 0;  // 0: any free port
    unsigned threads = 1;
    SessionTimeouts timeouts;
    ConnectionLimits limits{1024, 64};
    // How often the server looks whether a load has ebbed, and what it does then.
    std::chrono::milliseconds quietCheck{std::chrono::seconds(10)};
    std::function<void()> onQuiet = releaseFreeMemory;
};

class Server {
  public:
    // Binds and listens at once; throws boost::system::system_error when that fails.
    // `metrics` must outlive the server.
    Server(const ServerSettings& settings, boost::asio::ssl::context& tls,
           const RequestHandler& handler, Metrics& metrics);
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
    void admit(boost::asio::ip::tcp::socket socket);
    void watchForQuiet();

    const ServerSettings settings_;
    // Declared before the io_context: sessions still queued in it when it goes leave their
    // places in the registry and use the shared context on the way.
    LogThrottle handshakeLog_;
    const SessionContext sessionContext_;
    ConnectionRegistry registry_;
    LogThrottle refusalLog_;
    LogThrottle idleClosedLog_;
    boost::asio::io_context context_;
    // The acceptor, the signal set and the pause timer are used from this strand only.
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::signal_set signals_;
    // Paces new accepts after an accept error such as running out of file descriptors.
    boost::asio::steady_timer acceptPause_;
    Metrics& metrics_;
    QuietWatch quietWatch_;
    boost::asio::steady_timer quietCheck_;
};

}  // namespace quorin::service
