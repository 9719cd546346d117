#pragma once

// HTTP dates in the one form HTTP/1.1 senders use: "Sun, 06 Nov 1994 08:49:37 GMT".

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quorin::service {

std::string formatHttpDate(std::time_t time);

// The time of a date in that form, or empty for anything else (other legacy forms, a wrong day
// name, an impossible date such as 30 Feb).
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace quorin::service
