/*
 * Runs the accept loop and the thread pool. The constructor binds and listens. run arms the signal
 * wait, the first accept and the quiet check, then runs the shared io_context on settings.threads
 * threads, the caller included. The acceptor, the signals and both timers are driven from one
 * strand. Each accepted socket gets a new strand of its own, and onAccept hands it to the registry
 * before accepting again. stop posts onto that strand to close the acceptor, cancel the waits and
 * stop the context, which makes every run() return.
 */
#include "service/server.h"

#include <boost/asio/post.hpp>
#include <csignal>
#include <thread>
#include <vector>

namespace quorin::service {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

// With this pause, failing accepts are retried at most about ten times a second instead of in a
// tight loop.
constexpr std::chrono::milliseconds kAcceptPause{100};
// Lines about what clients can provoke at will come at most this often.
constexpr std::chrono::seconds kClientLogInterval{1};

}  // namespace

// Members are built in declaration order, so handshakeLog_ already exists when sessionContext_
// takes it, and metrics is in place for the registry.
Server::Server(const ServerSettings& settings, net::ssl::context& tls,
               const RequestHandler& handler, Metrics& metrics)
    : settings_(settings),
      handshakeLog_(kClientLogInterval),
      sessionContext_{tls, handler, metrics, handshakeLog_, settings.timeouts},
      registry_(settings.limits, &metrics),
      refusalLog_(kClientLogInterval),
      idleClosedLog_(kClientLogInterval),
      context_(static_cast<int>(settings.threads)),
      strand_(net::make_strand(context_)),
      acceptor_(strand_),
      signals_(strand_, SIGINT, SIGTERM),
      acceptPause_(strand_),
      metrics_(metrics),
      quietCheck_(strand_) {
    const tcp::endpoint endpoint(settings.address, settings.port);
    acceptor_.open(endpoint.protocol());
    // Lets a restarted server bind the port while connections from before still linger in
    // TIME_WAIT.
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
    watchForQuiet();
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread runs the context too: threads = 1 starts no extra
    // thread.
    for (unsigned index = 1; index < settings_.threads; ++index) {
        pool.emplace_back([this] { context_.run(); });
    }
    // Returns once stop() has stopped the context, or when no work is left.
    context_.run();
    for (std::thread& thread : pool) {
        thread.join();
    }
}

void Server::stop() {
    net::post(strand_, [this] {
        boost::system::error_code ignored;
        // Errors are ignored because the server is shutting down anyway.
        acceptor_.close(ignored);
        signals_.cancel(ignored);
        quietCheck_.cancel();
        // Makes run() return on every thread, even while sessions are still open.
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
    // operation_aborted comes from closing the acceptor in stop(), so the loop ends without a log
    // line.
    if (error == net::error::operation_aborted) {
        return;
    }
    if (error) {
        logMessage("accept failed: " + error.message(), LogLevel::Error);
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
    admit(std::move(socket));
    // The next accept is started only after this one is handled, so one accept at a time is
    // pending on the acceptor's strand.
    accept();
}

void Server::watchForQuiet() {
    // Without onQuiet the timer is never armed, and no check ever runs.
    if (!settings_.onQuiet) {
        return;
    }
    quietCheck_.expires_after(settings_.quietCheck);
    quietCheck_.async_wait([this](boost::system::error_code error) {
        if (error) {
            // An error here is the cancel from stop(), which ends the chain.
            return;
        }
        if (quietWatch_.wentQuiet(metrics_.activity())) {
            settings_.onQuiet();
        }
        // The timer is re-armed after every check, whether or not onQuiet ran, so checks repeat
        // every quietCheck until stop().
        watchForQuiet();
    });
}

void Server::admit(tcp::socket socket) {
    boost::system::error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) {
        return;  // gone already
    }
    const std::string client = clientKey(peer.address());
    // The session is built before admission so that the registry can hold it; when it is refused,
    // the last owner goes at the return below.
    auto session = std::make_shared<Session>(std::move(socket), sessionContext_);
    ConnectionRegistry::Admission admission = registry_.admit(client, session);
    if (admission.closed != ConnectionRegistry::Closed::None) {
        if (const auto heldBack = idleClosedLog_.admit(std::chrono::steady_clock::now())) {
            const bool keptAlive = admission.closed == ConnectionRegistry::Closed::KeptAlive;
            logMessage(std::string("closed ") +
                           (keptAlive ? "the kept-alive connection that waited longest"
                                      : "the oldest unproven connection") +
                           " to make room for one from " + client +
                           heldBackNote(*heldBack, "closed"),
                       LogLevel::Warning);
        }
    }
    if (!admission.membership) {
        // The session goes here, and its socket is closed with it.
        if (const auto heldBack = refusalLog_.admit(std::chrono::steady_clock::now())) {
            logMessage("refused a connection from " + client + ": all " +
                           std::to_string(settings_.limits.total) +
                           " connections open are busy answering requests" +
                           heldBackNote(*heldBack, "refused"),
                       LogLevel::Warning);
        }
        return;
    }
    // The session starts only once admitted, taking its registry membership with it.
    session->start(std::move(*admission.membership));
}

}  // namespace quorin::service
