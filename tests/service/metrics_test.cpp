/*
 * Checks the metrics module: routeOf maps request targets to routes whatever their query, and
 * Metrics counts responses and connections and renders them as exposition text. A small parser
 * turns that text into a map from series to value, skipping HELP and TYPE lines, so tests can
 * check each series, the total number of series, the HELP and TYPE lines for every name, and that
 * counts from concurrent threads are all kept.
 */
#include "service/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorin::service {
namespace {

// The samples of an exposition text, by series ("name{labels}"); every other line must be a
// HELP or TYPE comment.
std::map<std::string, std::string> samples(const std::string& text) {
    std::map<std::string, std::string> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
            continue;
        }
        // The value follows the last space, so label values that hold spaces stay part of the
        // series key.
        const std::size_t blank = line.rfind(' ');
        EXPECT_NE(blank, std::string::npos) << line;
        if (blank != std::string::npos) {
            // A series rendered twice fails the test instead of silently overwriting the first
            // value.
            EXPECT_TRUE(found.emplace(line.substr(0, blank), line.substr(blank + 1)).second)
                << "twice: " << line;
        }
    }
    return found;
}

TEST(RouteOf, NamesTheRouteWhateverTheQuery) {
    // Only an exact "/dl/files" or "/dl/files.sig" path counts, while any path under "/dl/file/",
    // even empty, is a File. "/metrics/" and the asterisk form fall to Other.
    const std::pair<std::string, Route> cases[] = {
        {"/", Route::Root},
        {"/?x=1", Route::Root},
        {"/dl/files?machineid=m&refid=r", Route::Listing},
        {"/dl/files", Route::Listing},
        {"/dl/files.sig?machineid=m&refid=r", Route::Signature},
        {"/dl/file/demo/a.zip", Route::File},
        {"/dl/file/", Route::File},
        {"/dl/filesx", Route::Other},
        {"/healthz", Route::Healthz},
        {"/metrics?x", Route::Metrics},
        {"/metrics/", Route::Other},
        {"*", Route::Other},
        {"", Route::Other},
    };
    for (const auto& [target, route] : cases) {
        EXPECT_EQ(routeOf(target), route) << target;
    }
}

TEST(Metrics, CountsResponsesByRouteAndStatusClass) {
    Metrics metrics;
    metrics.countResponse(Route::Listing, 200, 100, true);
    metrics.countResponse(Route::Listing, 200, 50, true);
    metrics.countResponse(Route::Listing, 401, 10, true);
    metrics.countResponse(Route::File, 206, 1000, false);
    metrics.countResponse(Route::Other, 503, 1, true);
    // An unreadable request with the out-of-range code 999 is counted under 5xx, and 101 under
    // 1xx.
    metrics.countResponse(Route::Unreadable, 999, 1, true);
    metrics.countResponse(Route::Root, 101, 0, true);
    const auto found = samples(metrics.render());
    const std::pair<std::string, std::string> expected[] = {
        {R"(quorin_requests_total{route="listing",code="2xx"})", "2"},
        {R"(quorin_requests_total{route="listing",code="4xx"})", "1"},
        {R"(quorin_requests_total{route="listing",code="5xx"})", "0"},
        {R"(quorin_requests_total{route="file",code="2xx"})", "1"},
        {R"(quorin_requests_total{route="other",code="5xx"})", "1"},
        {R"(quorin_requests_total{route="unreadable",code="5xx"})", "1"},
        {R"(quorin_requests_total{route="root",code="1xx"})", "1"},
        {R"(quorin_requests_total{route="healthz",code="2xx"})", "0"},
        {"quorin_response_bytes_total", "1162"},
        {"quorin_responses_incomplete_total", "1"},
    };
    for (const auto& [series, value] : expected) {
        const auto at = found.find(series);
        ASSERT_NE(at, found.end()) << series;
        EXPECT_EQ(at->second, value) << series;
    }
    // Five status-class series per route, plus 13 others, which match the series named in this
    // test and the next one.
    EXPECT_EQ(found.size(), kRouteCount * 5u + 13u);
}

TEST(Metrics, ShowsConnectionCountsAndGauges) {
    Metrics metrics;
    metrics.countAccepted();
    metrics.countAccepted();
    metrics.countRefused();
    // Closing an idle connection counts in the idle total either way; passing true also counts it
    // in the kept-alive total.
    metrics.countClosedForRoom(false);
    metrics.countClosedForRoom(true);
    metrics.countTimeout();
    metrics.countHandshakeFailure();
    // The three gauge arguments appear as open, idle and unproven connections, in that order.
    metrics.setConnections(7, 3, 2);
    metrics.setConnectionLimits(100, 10);
    const auto found = samples(metrics.render());
    const std::pair<std::string, std::string> expected[] = {
        {"quorin_connections_accepted_total", "2"},
        {"quorin_connections_refused_total", "1"},
        {"quorin_connections_idle_closed_total", "2"},
        {"quorin_connections_kept_alive_closed_total", "1"},
        {"quorin_connections_timed_out_total", "1"},
        {"quorin_tls_handshake_failures_total", "1"},
        {"quorin_connections_open", "7"},
        {"quorin_connections_idle", "3"},
        {"quorin_connections_unproven", "2"},
        {"quorin_connections_max", "100"},
        {"quorin_connections_per_client_max", "10"},
    };
    for (const auto& [series, value] : expected) {
        const auto at = found.find(series);
        ASSERT_NE(at, found.end()) << series;
        EXPECT_EQ(at->second, value) << series;
    }
}

TEST(Metrics, EverySeriesHasItsHelpAndType) {
    // A fresh Metrics renders every series, zeros included, so each name can be checked.
    const std::string text = Metrics().render();
    for (const auto& [series, value] : samples(text)) {
        const std::string name = series.substr(0, series.find('{'));
        EXPECT_NE(text.find("# HELP " + name + " "), std::string::npos) << name;
        // A name ending in "_total" must be typed as a counter, and any other name as a gauge.
        const bool counter = name.ends_with("_total");
        EXPECT_NE(text.find("# TYPE " + name + (counter ? " counter\n" : " gauge\n")),
                  std::string::npos)
            << name;
    }
}

TEST(Metrics, LosesNoCountFromConcurrentThreads) {
    Metrics metrics;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        threads.emplace_back([&] {
            for (int count = 0; count < 10000; ++count) {
                metrics.countResponse(Route::File, 200, 3, true);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const auto found = samples(metrics.render());
    // 4 threads times 10000 responses give 40000, and 3 bytes each give 120000.
    EXPECT_EQ(found.at(R"(quorin_requests_total{route="file",code="2xx"})"), "40000");
    EXPECT_EQ(found.at("quorin_response_bytes_total"), "120000");
}

}  // namespace
}  // namespace quorin::service
