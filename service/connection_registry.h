#pragma once

// Which connections are open, from which client, and which of them have shown they are used,
// so that idle and slow clients cannot lock others out while many customers behind one address
// keep their connections alive.
//
// Every connection is admitted here before any work is done for it, and is in one of three
// states:
// - unproven: it has not completed a request yet (TLS handshake, first request header), or a
//   next request has begun but not come whole, or it is closing. This is all that a client
//   holding connections without using them can reach, and the header time-out bounds it.
// - busy: a whole request came and is being answered. Never closed to make room.
// - waiting: its requests were answered and it waits, kept alive, for the next one.
//
// The per-client cap counts unproven connections only. When a new connection finds its
// client at that cap, the client's oldest unproven connection is closed if it has had the
// proving time to complete a request and has not; while all of them are younger (a whole
// office starting at once behind one NAT) the new one comes in beyond the cap and counts
// against the total alone. Busy and waiting connections count against the total cap only.
// At the total cap the oldest unproven connection anywhere is closed, and only when there is
// none the one that has waited longest between requests; when every connection is busy the
// new one is refused. So an attacker that holds connections without completing requests takes
// room from itself, connections that have served requests are closed only when nothing else
// is left, and every request that was being answered goes on.
//
// Thread-safe; every operation takes one short lock and does O(1) work on average.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
    std::size_t perClient = 1;  // unproven connections
    // How long an unproven connection is spared by its client's cap: a handshake and a first
    // request take a few round trips on a far link, and a burst of them waits its turn at a
    // busy service.
    std::chrono::milliseconds provingTime{5000};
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
    using Clock = std::chrono::steady_clock;

    // What the registry closes to make room.
    class Closable {
      public:
        // Called from any thread, with no lock of the registry held. Must not close anything
        // directly: it hands the close to the connection's own executor and returns.
        virtual void closeForRoom() = 0;

      protected:
        virtual ~Closable() = default;
    };

    // A connection's place in the registry, released when it goes. A connection starts
    // unproven.
    class Membership {
      public:
        Membership() = default;
        Membership(Membership&& other) noexcept;
        Membership& operator=(Membership&& other) noexcept;
        Membership(const Membership&) = delete;
        Membership& operator=(const Membership&) = delete;
        ~Membership();

        // A whole request came and is to be answered: the connection is not closed for room
        // until then. False when it has been closed to make room already (the close is on its
        // way to the connection's executor): the request must then not be answered, or its
        // response would be cut off midway.
        [[nodiscard]] bool busy();
        // The request is answered; the connection waits for the next one.
        void waiting();
        // A request's first bytes came: until it is whole the connection proves nothing.
        void reading();
        // The connection is being shut down; nothing is owed to it any more, so it is the
        // first to go when room is needed.
        void closing();

      private:
        friend class ConnectionRegistry;
        Membership(ConnectionRegistry& registry, std::uint64_t id)
            : registry_(&registry), id_(id) {}
        void release();

        ConnectionRegistry* registry_ = nullptr;
        std::uint64_t id_ = 0;
    };

    // What was closed to make room for a new connection.
    enum class Closed { None, Unproven, KeptAlive };

    struct Admission {
        std::optional<Membership> membership;  // empty when refused: every connection is busy
        Closed closed = Closed::None;
    };

    // `metrics` (optional) gets the gauges of open, idle and unproven connections and the
    // counts of refused and closed ones; it must outlive the registry. `clock` tells the
    // connections' ages.
    explicit ConnectionRegistry(ConnectionLimits limits, Metrics* metrics = nullptr,
                                std::function<Clock::time_point()> clock = Clock::now);
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    // Admits a new connection from `client`, closing one first when a cap is reached. The
    // registry keeps only a weak reference to `connection`. Every Membership must be gone
    // before the registry is.
    Admission admit(const std::string& client, std::weak_ptr<Closable> connection);

    ConnectionLimits limits() const { return limits_; }
    std::size_t open() const;
    std::size_t idle() const;  // open and not busy
    std::size_t unproven() const;
    std::size_t openFrom(const std::string& client) const;

  private:
    using Id = std::uint64_t;
    // Oldest first: a connection joins at the back whenever it enters the state.
    using Queue = std::list<Id>;
    enum class State { Unproven, Busy, Waiting };

    struct Entry {
        std::string client;
        std::weak_ptr<Closable> connection;
        State state = State::Unproven;
        Clock::time_point since{};   // when it became unproven, while it is
        Queue::iterator at{};        // in unproven_ or waiting_, unless busy
        Queue::iterator clientAt{};  // in its client's unproven queue, while unproven
    };
    struct Client {
        std::size_t open = 0;
        Queue unproven;
    };
    struct Victim {
        Id id = 0;
        Closed kind = Closed::None;
    };

    bool markBusy(Id id);
    void markWaiting(Id id);
    // A closing connection goes before every other unproven one.
    void markUnproven(Id id, bool closing);
    void release(Id id);
    // What to close for a new connection from `client`; nothing when there is room.
    std::optional<Victim> victimFor(const std::string& client) const;
    bool hadItsProvingTime(Id id) const;
    // Takes the entry out of the queue its state keeps it in.
    void leaveState(Entry& entry);
    void enterUnproven(Id id, Entry& entry, bool closing);
    // Removes the entry and returns the connection to close.
    std::weak_ptr<Closable> evict(Id id);
    void remove(std::unordered_map<Id, Entry>::iterator entry);
    void publish() const;

    const ConnectionLimits limits_;
    Metrics* const metrics_;
    const std::function<Clock::time_point()> clock_;
    mutable std::mutex mutex_;
    Id nextId_ = 1;
    std::unordered_map<Id, Entry> entries_;
    std::unordered_map<std::string, Client> clients_;
    Queue unproven_;
    Queue waiting_;
    std::size_t busy_ = 0;
};

}  // namespace quorin::service
