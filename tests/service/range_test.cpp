/*
 * Checks Range and If-Range handling and the HTTP date functions. decideRange turns a Range header
 * and a file size into Whole, Unsatisfiable, or Partial with inclusive first and last offsets;
 * anything it does not understand, several ranges included, falls back to Whole. The date tests
 * require one fixed form, which is both what is written and the only form read back.
 */
#include "service/range.h"

#include <gtest/gtest.h>

#include <string>

#include "service/http_date.h"

namespace quorin::service {
namespace {

// One row: a header, a file size, the expected kind and the inclusive offsets, which stay zero for
// rows that are not Partial.
struct RangeCase {
    std::string header;
    std::uint64_t size;
    RangeKind kind;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

std::string describe(const RangeCase& row) {
    return "\"" + row.header + "\" of " + std::to_string(row.size) + " bytes";
}

TEST(DecideRange, SingleRangesAreServedPartially) {
    // The last offset is clamped to size - 1, so an end past the file or a number too large for 64
    // bits still gives 99; "-N" takes the last N bytes, the whole file when N exceeds the size.
    // Case and spaces around the parts are ignored, and the last row needs offsets above 32 bits.
    const RangeCase cases[] = {
        {"bytes=0-9", 100, RangeKind::Partial, 0, 9},
        {"bytes=10-", 100, RangeKind::Partial, 10, 99},
        {"bytes=99-", 100, RangeKind::Partial, 99, 99},
        {"bytes=90-500", 100, RangeKind::Partial, 90, 99},
        {"bytes=5-5", 100, RangeKind::Partial, 5, 5},
        {"bytes=-10", 100, RangeKind::Partial, 90, 99},
        {"bytes=-100", 100, RangeKind::Partial, 0, 99},
        {"bytes=-1000", 100, RangeKind::Partial, 0, 99},
        {"bytes=0-99999999999999999999999", 100, RangeKind::Partial, 0, 99},
        {"Bytes = 1 - 2 ", 100, RangeKind::Partial, 1, 2},
        {"bytes=5000000000-", 5000000010, RangeKind::Partial, 5000000000, 5000000009},
    };
    for (const RangeCase& row : cases) {
        const RangeDecision decision = decideRange(row.header, row.size);
        EXPECT_EQ(decision.kind, row.kind) << describe(row);
        EXPECT_EQ(decision.range.first, row.first) << describe(row);
        EXPECT_EQ(decision.range.last, row.last) << describe(row);
    }
}

TEST(DecideRange, RangesBeyondTheEndAreUnsatisfiable) {
    // A start at or past the end, a zero-length suffix, and any range over an empty file cannot be
    // served.
    const RangeCase cases[] = {
        {"bytes=100-", 100, RangeKind::Unsatisfiable},
        {"bytes=100-200", 100, RangeKind::Unsatisfiable},
        {"bytes=99999999999999999999999-", 100, RangeKind::Unsatisfiable},
        {"bytes=-0", 100, RangeKind::Unsatisfiable},
        {"bytes=0-", 0, RangeKind::Unsatisfiable},
        {"bytes=-5", 0, RangeKind::Unsatisfiable},
    };
    for (const RangeCase& row : cases) {
        EXPECT_EQ(decideRange(row.header, row.size).kind, row.kind) << describe(row);
    }
}

TEST(DecideRange, HeadersNotUnderstoodAreIgnored) {
    // These are ignored rather than refused: broken syntax, a reversed range, another unit, a sign
    // or hex prefix, and multiple ranges all mean the whole file.
    const std::string headers[] = {
        "",        "bytes",     "bytes=",        "bytes=-",    "bytes=5-3",   "bytes=a-b",
        "bytes=1", "items=0-9", "bytes=0-1,5-6", "bytes=+1-2", "bytes=1-2-3", "bytes=0x10-",
    };
    for (const std::string& header : headers) {
        EXPECT_EQ(decideRange(header, 100).kind, RangeKind::Whole) << '"' << header << '"';
    }
}

TEST(ByteRange, LengthCountsBothEnds) {
    // Both ends are inclusive, so the length is last - first + 1: 5..5 is one byte, 0..99 a
    // hundred.
    EXPECT_EQ((ByteRange{5, 5}.length()), 1U);
    EXPECT_EQ((ByteRange{0, 99}.length()), 100U);
}

TEST(IfRangeMatches, StrongTagOrExactDateOnly) {
    // A match needs the exact strong tag, surrounding spaces allowed, or a date equal to the
    // modification time to the second; a weak tag, a date one second off, another date form or an
    // empty header never matches.
    const std::string etag = "\"64-abc-1\"";
    const std::time_t modified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_TRUE(ifRangeMatches("\"64-abc-1\"", etag, modified));
    EXPECT_TRUE(ifRangeMatches(" \"64-abc-1\" ", etag, modified));
    EXPECT_TRUE(ifRangeMatches("Sun, 06 Nov 1994 08:49:37 GMT", etag, modified));
    EXPECT_FALSE(ifRangeMatches("\"64-abc-2\"", etag, modified));
    EXPECT_FALSE(ifRangeMatches("W/\"64-abc-1\"", etag, modified));
    EXPECT_FALSE(ifRangeMatches("Sun, 06 Nov 1994 08:49:36 GMT", etag, modified));
    EXPECT_FALSE(ifRangeMatches("Sunday, 06-Nov-94 08:49:37 GMT", etag, modified));
    EXPECT_FALSE(ifRangeMatches("", etag, modified));
}

TEST(HttpDate, WritesTheFixedForm) {
    EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(HttpDate, ReadsWhatItWritesAndNothingElse) {
    // The round trip includes a time beyond the 32-bit range of time_t.
    for (const std::time_t time : {std::time_t{0}, std::time_t{784111777}, std::time_t{951782400},
                                   std::time_t{4102444799}}) {
        EXPECT_EQ(parseHttpDate(formatHttpDate(time)), time) << time;
    }
    // Only the exact fixed form is read: a day name that disagrees with the date, an impossible
    // day, hour 24, an unknown month, a space-padded day, a zone other than GMT and the two older
    // forms are all refused.
    const std::string refused[] = {
        "",
        "Sun, 06 Nov 1994 08:49:37 UTC",
        "Mon, 06 Nov 1994 08:49:37 GMT",  // wrong day name
        "Wed, 30 Feb 2000 00:00:00 GMT",  // no such day
        "Sun, 06 Nov 1994 24:49:37 GMT",
        "Sun, 06 Foo 1994 08:49:37 GMT",
        "Sun,  6 Nov 1994 08:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:37 GMT",  // RFC 850 form
        "Sun Nov  6 08:49:37 1994",        // asctime form
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(parseHttpDate(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace quorin::service
