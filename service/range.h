#pragma once

// Range requests: which bytes of a file of known size a request asks for (the Range header)
// and whether that request still refers to the file as it is now (the If-Range header).
//
// Only a single byte range is served. A Range header the service does not understand (another
// unit, bad syntax, several ranges) is ignored and the whole file is sent, which HTTP allows;
// a well-formed range that lies wholly beyond the end of the file is unsatisfiable.

#include <cstdint>
#include <ctime>
#include <string_view>

namespace quorin::service {

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
    std::uint64_t length() const { return last - first + 1; }
};

enum class RangeKind {
    Whole,          // send the whole file, 200
    Partial,        // send `range`, 206
    Unsatisfiable,  // 416
};

struct RangeDecision {
    RangeKind kind = RangeKind::Whole;
    ByteRange range;  // meaningful for Partial only
};

// `header` is the Range header's value (empty when absent); `size` the file's size.
RangeDecision decideRange(std::string_view header, std::uint64_t size);

// Whether an If-Range value `ifRange` matches the file's current validators: a strong entity
// tag equal to `etag`, or an HTTP date equal to `lastModified`. Weak tags never match.
bool ifRangeMatches(std::string_view ifRange, std::string_view etag, std::time_t lastModified);

}  // namespace quorin::service
