/*
 * Formats and parses HTTP dates in the fixed form, always in UTC. formatHttpDate breaks a time
 * into UTC fields and prints them with English day and month names. parseHttpDate reads the
 * numeric fields at fixed offsets and builds a time with timegm. It then formats that time again
 * and demands the exact same text, so the formatter alone defines which dates are valid.
 */
#include "service/http_date.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace quorin::service {
namespace {

constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly `text.size()` decimal digits.
std::optional<int> digits(std::string_view text) {
    int value = 0;
    // from_chars stops at the first non-digit, so requiring it to consume the whole span rejects
    // "5 " or "1a". A leading '-' is accepted here but fails the round trip later, since the
    // formatter never writes one.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Exact, case-sensitive match of the three-letter abbreviation; the 0-based index is what tm_mon
// expects.
std::optional<int> monthIndex(std::string_view name) {
    for (std::size_t index = 0; index < kMonthNames.size(); ++index) {
        if (kMonthNames[index] == name) {
            return static_cast<int>(index);
        }
    }
    return std::nullopt;
}

}  // namespace

std::string formatHttpDate(std::time_t time) {
    std::tm fields{};
    // gmtime_r also fills tm_wday, which picks the day name.
    gmtime_r(&time, &fields);
    // A date with a four-digit year is 29 characters plus the terminator, which fits in 32.
    char text[32];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDayNames[static_cast<std::size_t>(fields.tm_wday)].data(), fields.tm_mday,
                  kMonthNames[static_cast<std::size_t>(fields.tm_mon)].data(),
                  fields.tm_year + 1900, fields.tm_hour, fields.tm_min, fields.tm_sec);
    return text;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions, 29 characters.
    if (text.size() != 29) {
        return std::nullopt;
    }
    // Offsets follow the sample: day at 5, month name at 8, year at 12, and hours, minutes and
    // seconds at 17, 20 and 23. The day name and separators are not read here.
    const auto day = digits(text.substr(5, 2));
    const auto month = monthIndex(text.substr(8, 3));
    const auto year = digits(text.substr(12, 4));
    const auto hour = digits(text.substr(17, 2));
    const auto minute = digits(text.substr(20, 2));
    const auto second = digits(text.substr(23, 2));
    if (!day || !month || !year || !hour || !minute || !second) {
        return std::nullopt;
    }
    std::tm fields{};
    fields.tm_mday = *day;
    fields.tm_mon = *month;
    // tm_year counts from 1900, so 1994 becomes 94.
    fields.tm_year = *year - 1900;
    fields.tm_hour = *hour;
    fields.tm_min = *minute;
    fields.tm_sec = *second;
    // timegm reads the fields as UTC, whatever the local time zone.
    const std::time_t time = timegm(&fields);
    // timegm quietly normalises impossible fields; writing the time back catches them, and
    // checks the day name and every separator on the way.
    if (formatHttpDate(time) != text) {
        // For example, "Tue, 30 Feb 2023 ..." becomes 2 March in timegm, which formats as "Thu, 02
        // Mar 2023 ..." and so fails the comparison.
        return std::nullopt;
    }
    return time;
}

}  // namespace quorin::service
