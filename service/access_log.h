#pragma once

// The service's log on standard error, one JSON object per line, so that log collectors take it
// as it is: a line per request and a few lines about the service itself. Each line goes out in
// a single write, so lines from different threads never mix.
//
// What is logged is chosen so the log can be kept and shared without care: no header values at
// all (so never a credential), and of a request's query only the names and the reference id
// (the machine identifier, which singles out a customer's machine, is left out).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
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

enum class LogLevel { Info, Warning, Error };

// {"time":"<UTC, RFC 3339 with milliseconds>","peer":..,"method":..,"target":..,"status":N,
//  "bytes":N,"duration_s":<seconds, 3 decimals>,"completed":true|false}
// The target is passed through loggedTarget().
std::string formatRequestLine(const RequestRecord& record,
                              std::chrono::system_clock::time_point now);

// {"time":..,"level":"info"|"warning"|"error","message":..}
std::string formatMessageLine(std::string_view text, LogLevel level,
                              std::chrono::system_clock::time_point now);

void logRequest(const RequestRecord& record);

void logMessage(std::string_view text, LogLevel level = LogLevel::Info);

// A request target as it may be logged: the path (without the user and password an
// absolute-form target may name before its host), and of the query the parameter names with
// the value of refid only, every other value written as "-"; cut to `limit` bytes with "..."
// after it. Every log line that names a request names it so, never as received.
std::string loggedTarget(std::string_view target, std::size_t limit = 1024);

// `text` as well-formed UTF-8: every byte that is not part of a well-formed sequence becomes
// U+FFFD, so any text from a client can go into a JSON string.
std::string validUtf8(std::string_view text);

// `text` made safe for a line of plain text: control characters, '\' and bytes above 0x7E
// written as \xNN, and cut to `limit` characters with "..." after it.
std::string printable(std::string_view text, std::size_t limit = 512);

// Lets at most one line through per interval, so that what a client can provoke at will (a
// refused connection, a failed handshake) cannot flood the log; the line let through tells how
// many were held back before it. Thread-safe.
class LogThrottle {
  public:
    explicit LogThrottle(std::chrono::steady_clock::duration interval) : interval_(interval) {}

    // When a line may be written at `now`: the number of lines held back since the last one
    // let through. Empty when this one is held back.
    std::optional<std::uint64_t> admit(std::chrono::steady_clock::time_point now);

  private:
    const std::chrono::steady_clock::duration interval_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::uint64_t heldBack_ = 0;
};

// The note a line let through by a LogThrottle ends with, e.g. " (3 more refused since the last
// such line)"; empty when none was held back. `what` names the lines held back.
std::string heldBackNote(std::uint64_t heldBack, std::string_view what);

}  // namespace quorin::service
