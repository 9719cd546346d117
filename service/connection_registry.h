#pragma once

// Which connections are open, from which client, and which of them are idle, so that idle and
// slow clients cannot lock others out.
//
// Every connection is admitted here before any work is done for it. There is a cap on
// connections in total and a cap per client. When a new connection would pass a cap, the
// connection that has been idle the longest (within the client's own connections for the
// per-client cap) is closed to make room; when none is idle, the new one is refused. Idle
// means no request in progress: the connection waits in the TLS handshake or for a request's
// header, which is all that a client holding connections open without using them can do. So
// an attacker holding many connections only ever takes room from itself, or from connections
// that nobody uses, while every request that was being answered goes on.
//
// Thread-safe; every operation takes one short lock and does O(1) work on average.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quorin::service {

class Metrics;

struct ConnectionLimits {
    std::size_t total = 1;
    std::size_t perClient = 1;
};

// The cap on connections that a limit of `descriptors` open files allows: every connection
// holds its socket and may hold a file being served, and a reserve stays for the listening
// socket, the event loop and the files read for listings. Never above kDefaultConnectionCeiling,
// so that a generous limit does not let idle connections take all memory instead.
inline constexpr std::size_t kDefaultConnectionCeiling = 10000;
std::size_t connectionCapFor(std::uint64_t descriptors);

// The key that the per-client cap counts by: the IPv4 address (also when it arrives mapped into
// IPv6), or the /64 network of an IPv6 address, since one IPv6 host commonly holds a whole /64.
std::string clientKey(const boost::asio::ip::address& address);

class ConnectionRegistry {
  public:
    // What the registry closes to make room.
    class Closable {
      public:
        // Called from any thread, with no lock of the registry held. Must not close anything
        // directly: it hands the close to the connection's own executor and returns.
        virtual void closeForRoom() = 0;

      protected:
        virtual ~Closable() = default;
    };

    // A connection's place in the registry, released when it goes. A connection starts idle.
    class Membership {
      public:
        Membership() = default;
        Membership(Membership&& other) noexcept;
        Membership& operator=(Membership&& other) noexcept;
        Membership(const Membership&) = delete;
        Membership& operator=(const Membership&) = delete;
        ~Membership();

        // A request is to be answered: the connection is no longer a candidate for closing.
        // False when it has been closed to make room already (the close is on its way to the
        // connection's executor): the request must then not be answered, or its response
        // would be cut off midway.
        [[nodiscard]] bool busy();
        // The request is answered; the connection waits for the next one (or closes).
        void idle();

      private:
        friend class ConnectionRegistry;
        Membership(ConnectionRegistry& registry, std::uint64_t id)
            : registry_(&registry), id_(id) {}
        void release();

        ConnectionRegistry* registry_ = nullptr;
        std::uint64_t id_ = 0;
    };

    enum class Refusal { None, TotalCap, ClientCap };

    struct Admission {
        std::optional<Membership> membership;  // empty when refused
        Refusal refusal = Refusal::None;
        bool closedIdle = false;  // an idle connection was closed to make room
    };

    // `metrics` (optional) gets the gauges of open and idle connections and the counts of
    // refused and closed ones; it must outlive the registry.
    explicit ConnectionRegistry(ConnectionLimits limits, Metrics* metrics = nullptr);
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    // Admits a new connection from `client`, closing the longest-idle connection first when a
    // cap is reached. The registry keeps only a weak reference to `connection`. Every
    // Membership must be gone before the registry is.
    Admission admit(const std::string& client, std::weak_ptr<Closable> connection);

    ConnectionLimits limits() const { return limits_; }
    std::size_t open() const;
    std::size_t idle() const;
    std::size_t openFrom(const std::string& client) const;

  private:
    using Id = std::uint64_t;
    // Idle connections oldest first: a connection joins at the back whenever it turns idle.
    using IdleList = std::list<Id>;

    struct Entry {
        std::string client;
        std::weak_ptr<Closable> connection;
        bool idle = true;
        IdleList::iterator idleAt;        // in idle_, while idle
        IdleList::iterator clientIdleAt;  // in its client's idle list, while idle
    };
    struct Client {
        std::size_t open = 0;
        IdleList idle;
    };

    bool markBusy(Id id);
    void markIdle(Id id);
    void release(Id id);
    // Removes the entry and returns the connection to close.
    std::weak_ptr<Closable> evict(Id id);
    void remove(std::unordered_map<Id, Entry>::iterator entry);
    void publish() const;

    const ConnectionLimits limits_;
    Metrics* const metrics_;
    mutable std::mutex mutex_;
    Id nextId_ = 1;
    std::unordered_map<Id, Entry> entries_;
    std::unordered_map<std::string, Client> clients_;
    IdleList idle_;
};

}  // namespace quorin::service
