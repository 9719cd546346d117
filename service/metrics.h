#pragma once

// The service's counters and gauges, written out for Prometheus at GET /metrics.
//
// Updated from every connection's thread, so every figure is a relaxed atomic: a scrape may see
// one counter a request ahead of another, never a torn or lost count. The figures tell how busy
// the service is and how it copes with clients; they hold nothing about who the clients are.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorin::service {

// What a request asked for, as a label with few values whatever clients send.
enum class Route : std::size_t {
    Root,
    Listing,
    Signature,  // the listing's signature document
    File,
    Healthz,
    Metrics,
    Other,       // any other path
    Unreadable,  // the request itself could not be read
};
inline constexpr std::size_t kRouteCount = 8;

// The route of a request target (path and query as received).
Route routeOf(std::string_view target);

class Metrics {
  public:
    // A response sent (or cut short when `completed` is false) with `bytes` written, header
    // included.
    void countResponse(Route route, unsigned status, std::uint64_t bytes, bool completed);
    void countAccepted() { add(accepted_); }
    void countHandshakeFailure() { add(handshakeFailures_); }
    // A connection let go because its client stayed silent past a time-out.
    void countTimeout() { add(timeouts_); }
    void countRefused() { add(refused_); }
    // A connection closed to make room: `keptAlive` when it had served requests and waited for
    // the next one, otherwise it had not proven itself.
    void countClosedForRoom(bool keptAlive) {
        add(idleClosed_);
        if (keptAlive) {
            add(keptAliveClosed_);
        }
    }

    void setConnections(std::size_t open, std::size_t idle, std::size_t unproven);
    void setConnectionLimits(std::size_t total, std::size_t perClient);

    // Connections accepted and responses sent so far: grows while the service does anything.
    std::uint64_t activity() const;

    // The text exposition format, version 0.0.4.
    std::string render() const;

  private:
    using Counter = std::atomic<std::uint64_t>;
    // Status classes 1xx to 5xx; anything else counts as 5xx.
    static constexpr std::size_t kClassCount = 5;

    static void add(Counter& counter, std::uint64_t amount = 1) {
        counter.fetch_add(amount, std::memory_order_relaxed);
    }

    std::array<std::array<Counter, kClassCount>, kRouteCount> requests_{};
    Counter responseBytes_{0};
    Counter incomplete_{0};
    Counter accepted_{0};
    Counter handshakeFailures_{0};
    Counter timeouts_{0};
    Counter refused_{0};
    Counter idleClosed_{0};
    Counter keptAliveClosed_{0};
    Counter open_{0};
    Counter idle_{0};
    Counter unproven_{0};
    Counter maxTotal_{0};
    Counter maxPerClient_{0};
};

}  // namespace quorin::service
