/*
 * Parses a Range header value into one decision for a file of known size, and checks an If-Range
 * value against the file's validators. decideRange trims the value, requires the "bytes" unit
 * before '=', turns away lists, and splits at the first dash. It hands the two halves to
 * suffixRange or boundedRange, which read them with number() and clamp the range to the file.
 * Anything it cannot read falls back to Whole instead of an error.
 */
#include "service/range.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "service/http_date.h"

namespace quorin::service {
namespace {

// Serves both as the saturated value of number() and as the last byte of an open "N-" range, which
// min() later cuts to size - 1.
constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(" \t");
    // last is searched only once first exists, so last >= first and the length cannot wrap.
    return text.substr(first, last - first + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t at = 0; at < a.size(); ++at) {
        const auto lower = [](char c) {
            // Only ASCII letters are folded: adding 32 maps 'A'..'Z' onto 'a'..'z', and every
            // other byte compares as it is.
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        };
        if (lower(a[at]) != lower(b[at])) {
            return false;
        }
    }
    return true;
}

// A run of decimal digits; a number too large for 64 bits saturates, since it can only mean
// "beyond any file". Empty for no digits or anything else.
std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value > (kHuge - digit) / 10 means value * 10 + digit would overflow, so the result pins
        // at kHuge; twenty-one nines give kHuge.
        value = value > (kHuge - digit) / 10 ? kHuge : value * 10 + digit;
    }
    return value;
}

constexpr RangeDecision kWhole{RangeKind::Whole, {}};
constexpr RangeDecision kUnsatisfiable{RangeKind::Unsatisfiable, {}};

// "-N": the last N bytes.
RangeDecision suffixRange(std::string_view lengthText, std::uint64_t size) {
    const auto length = number(lengthText);
    if (!length) {
        return kWhole;
    }
    // "-0" asks for no bytes and an empty file has no last byte, so either case is a 416 rather
    // than the whole file.
    if (*length == 0 || size == 0) {
        return kUnsatisfiable;
    }
    // A suffix longer than the file serves all of it: "-500" on 200 bytes gives 0-199, and on 1000
    // bytes gives 500-999.
    const std::uint64_t first = *length >= size ? 0 : size - *length;
    return {RangeKind::Partial, {first, size - 1}};
}

// "N-" or "N-M".
RangeDecision boundedRange(std::string_view firstText, std::string_view lastText,
                           std::uint64_t size) {
    const auto first = number(firstText);
    const auto last = lastText.empty() ? std::optional<std::uint64_t>(kHuge) : number(lastText);
    // A reversed range such as "5-3" counts as bad syntax, so it is ignored and the whole file is
    // sent, not a 416.
    if (!first || !last || *last < *first) {
        return kWhole;
    }
    // "100-" on a 100-byte file is unsatisfiable; "0-5000" on the same file gives 0-99.
    if (*first >= size) {
        return kUnsatisfiable;
    }
    return {RangeKind::Partial, {*first, std::min(*last, size - 1)}};
}

}  // namespace

RangeDecision decideRange(std::string_view header, std::uint64_t size) {
    header = trimmed(header);
    const std::size_t equals = header.find('=');
    if (equals == std::string_view::npos ||
        !equalsIgnoringCase(trimmed(header.substr(0, equals)), "bytes")) {
        return kWhole;
    }
    const std::string_view rangeText = trimmed(header.substr(equals + 1));
    // The comma test comes before the dash search, so "0-1,5-6" is never read as a single range.
    if (rangeText.find(',') != std::string_view::npos) {
        return kWhole;
    }
    const std::size_t dash = rangeText.find('-');
    if (dash == std::string_view::npos) {
        return kWhole;
    }
    const std::string_view firstText = trimmed(rangeText.substr(0, dash));
    const std::string_view lastText = trimmed(rangeText.substr(dash + 1));
    // An empty first half is the suffix form. A lone "-" reaches number("") there and yields
    // Whole.
    if (firstText.empty()) {
        return suffixRange(lastText, size);
    }
    return boundedRange(firstText, lastText, size);
}

bool ifRangeMatches(std::string_view ifRange, std::string_view etag, std::time_t lastModified) {
    ifRange = trimmed(ifRange);
    if (ifRange.starts_with("W/")) {
        return false;
    }
    // A quoted value is compared byte for byte with etag, so a match needs etag to carry its
    // quotes as well.
    if (ifRange.starts_with('"')) {
        return ifRange == etag;
    }
    // Otherwise the value must parse as an HTTP date equal to lastModified to the second. An
    // unreadable date does not match, so the whole file is sent.
    const auto date = parseHttpDate(ifRange);
    return date && *date == lastModified;
}

}  // namespace quorin::service
