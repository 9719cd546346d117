/*
 * Turns the service's counters into Prometheus text and sorts request targets into a fixed set of
 * routes. Writers on any thread update relaxed atomics through the Metrics methods, and render
 * reads each figure once with a relaxed load, so a scrape never blocks them. Request counts sit in
 * a grid indexed by route and status class, and render walks all of it. activity adds that grid to
 * the accepted connections to give one growing figure.
 */
#include "service/metrics.h"

#include "service/url_text.h"

namespace quorin::service {
namespace {

// Indexed by the numeric value of Route, so the order here must stay that of the enum; the array
// has exactly kRouteCount slots.
constexpr std::array<std::string_view, kRouteCount> kRouteNames = {
    "root", "listing", "signature", "file", "healthz", "metrics", "other", "unreadable"};
// Indexed by the status class that countResponse computes, 0 for 1xx up to 4 for 5xx.
constexpr std::array<std::string_view, 5> kClassNames = {"1xx", "2xx", "3xx", "4xx", "5xx"};

// Writes the HELP and TYPE lines that come before a metric's samples in the text format. The help
// text is copied as it is, so it must hold no line break.
void describe(std::string& out, std::string_view name, std::string_view type,
              std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// A sample without labels: the name, one space and the decimal value.
void sample(std::string& out, std::string_view name, std::uint64_t value) {
    out += name;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// For a metric with one unlabelled sample, whether counter or gauge; the gauges share the Counter
// type, so they come through here too.
void single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            const std::atomic<std::uint64_t>& value) {
    describe(out, name, type, help);
    sample(out, name, value.load(std::memory_order_relaxed));
}

}  // namespace

// Only the path decides the route, never the query. Every route except the file route needs an
// exact match, so "/healthz/" or "/dl/files/" fall to Other, and so does "/dl/file" without its
// trailing slash. This function never returns Unreadable.
Route routeOf(std::string_view target) {
    const std::string_view path = splitTarget(target).path;
    if (path == "/") {
        return Route::Root;
    }
    if (path == "/dl/files") {
        return Route::Listing;
    }
    if (path == "/dl/files.sig") {
        return Route::Signature;
    }
    if (path.starts_with("/dl/file/")) {
        return Route::File;
    }
    if (path == "/healthz") {
        return Route::Healthz;
    }
    if (path == "/metrics") {
        return Route::Metrics;
    }
    return Route::Other;
}

void Metrics::countResponse(Route route, unsigned status, std::uint64_t bytes, bool completed) {
    // Maps 1xx to 4xx onto 0 to 3 and everything else onto 4. For example, 404 gives 404/100-1 =
    // 3, while 503, 99 and 600 all give 4.
    const std::size_t statusClass = status >= 100 && status < 500 ? status / 100 - 1 : 4;
    add(requests_[static_cast<std::size_t>(route)][statusClass]);
    // Bytes are added whether or not the response was completed.
    add(responseBytes_, bytes);
    if (!completed) {
        add(incomplete_);
    }
}

// Sums without a snapshot, so updates that land during the walk may be counted only in part. The
// total still never shrinks from one call to the next, because each counter only grows. The gauges
// are left out of the sum.
std::uint64_t Metrics::activity() const {
    std::uint64_t total = accepted_.load(std::memory_order_relaxed);
    for (const auto& classes : requests_) {
        for (const Counter& counter : classes) {
            total += counter.load(std::memory_order_relaxed);
        }
    }
    return total;
}

// Gauges are overwritten, not added to. The three stores are separate, so a scrape between them
// may mix old and new figures.
void Metrics::setConnections(std::size_t open, std::size_t idle, std::size_t unproven) {
    open_.store(open, std::memory_order_relaxed);
    idle_.store(idle, std::memory_order_relaxed);
    unproven_.store(unproven, std::memory_order_relaxed);
}

void Metrics::setConnectionLimits(std::size_t total, std::size_t perClient) {
    maxTotal_.store(total, std::memory_order_relaxed);
    maxPerClient_.store(perClient, std::memory_order_relaxed);
}

// Emits every route and class pair, zeros included, so all 40 request series exist from the first
// scrape on.
std::string Metrics::render() const {
    std::string out;
    describe(out, "quorin_requests_total", "counter",
             "Requests answered, by route and status class.");
    // Route-major order: all five classes of "root" come first, then those of "listing", and so
    // on.
    for (std::size_t route = 0; route < kRouteCount; ++route) {
        for (std::size_t statusClass = 0; statusClass < kClassCount; ++statusClass) {
            out += "quorin_requests_total{route=\"";
            out += kRouteNames[route];
            out += "\",code=\"";
            out += kClassNames[statusClass];
            out += "\"} ";
            out += std::to_string(requests_[route][statusClass].load(std::memory_order_relaxed));
            out += '\n';
        }
    }
    single(out, "quorin_response_bytes_total", "counter",
           "Bytes written in responses, headers included.", responseBytes_);
    single(out, "quorin_responses_incomplete_total", "counter",
           "Responses that could not be written to their end.", incomplete_);
    single(out, "quorin_connections_accepted_total", "counter", "Connections admitted.", accepted_);
    single(out, "quorin_connections_refused_total", "counter",
           "Connections closed at once: the total cap was reached and every connection was busy.",
           refused_);
    single(out, "quorin_connections_idle_closed_total", "counter",
           "Idle connections closed to make room for new ones.", idleClosed_);
    single(out, "quorin_connections_kept_alive_closed_total", "counter",
           "Of those, connections that had served requests and waited for the next one.",
           keptAliveClosed_);
    single(out, "quorin_connections_timed_out_total", "counter",
           "Connections let go because the client stayed silent too long.", timeouts_);
    single(out, "quorin_tls_handshake_failures_total", "counter",
           "TLS handshakes that failed or timed out.", handshakeFailures_);
    single(out, "quorin_connections_open", "gauge", "Connections open.", open_);
    single(out, "quorin_connections_idle", "gauge",
           "Open connections without a request being answered.", idle_);
    single(out, "quorin_connections_unproven", "gauge",
           "Open connections that have not completed a request, or are inside one that has not "
           "come whole, or are closing.",
           unproven_);
    single(out, "quorin_connections_max", "gauge", "Cap on open connections.", maxTotal_);
    single(out, "quorin_connections_per_client_max", "gauge",
           "Cap on unproven connections per client address.", maxPerClient_);
    return out;
}

}  // namespace quorin::service
