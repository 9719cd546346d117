#pragma once

// The service's log on standard error: one line per request and a few lines about the
// service itself. Each line goes out in a single write, so lines from different threads never
// mix. Request lines carry no header values, so credentials never reach the log.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorin::service {

struct RequestRecord {
    std::string peer;         // address:port
    std::string_view method;  // "-" when the request could not be read
    std::string_view target;  // as received: path and query
    unsigned status = 0;
    std::uint64_t bytes = 0;  // bytes written for the response, header included
    std::chrono::steady_clock::duration duration{};
    bool completed = true;  // false when the response could not be written to its end
};

// "<UTC time> <peer> <method> <target> <status> <bytes> <seconds>s", plus " incomplete" when
// the response was cut short. The target is passed through printable().
std::string formatRequestLine(const RequestRecord& record,
                              std::chrono::system_clock::time_point now);

void logRequest(const RequestRecord& record);

// "<UTC time> <text>".
void logMessage(std::string_view text);

// `text` made safe for a log line: control characters, '\' and bytes above 0x7E written as
// \xNN, and cut to `limit` characters with "..." after it.
std::string printable(std::string_view text, std::size_t limit = 512);

}  // namespace quorin::service
