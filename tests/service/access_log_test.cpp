#include "service/access_log.h"

#include <gtest/gtest.h>

#include <string>

namespace quorin::service {
namespace {

const auto kNoon = std::chrono::system_clock::time_point(std::chrono::milliseconds(784123200042));

TEST(FormatRequestLine, HasTimePeerRequestStatusBytesAndDuration) {
    const RequestRecord record{"127.0.0.1:5000",
                               "GET",
                               "/dl/files?machineid=m&refid=demo",
                               200,
                               1234,
                               std::chrono::milliseconds(1500),
                               true};
    EXPECT_EQ(formatRequestLine(record, kNoon),
              "1994-11-06T12:00:00.042Z 127.0.0.1:5000 GET /dl/files?machineid=m&refid=demo 200 "
              "1234 1.500s");
}

TEST(FormatRequestLine, MarksCutResponsesAndUnreadableRequests) {
    const RequestRecord record{"[::1]:80", "-", "", 400, 0, {}, false};
    EXPECT_EQ(formatRequestLine(record, kNoon),
              "1994-11-06T12:00:00.042Z [::1]:80 - - 400 0 0.000s incomplete");
}

TEST(Printable, EscapesWhatCouldForgeOrBreakALogLine) {
    EXPECT_EQ(printable("/a b?c=d"), "/a b?c=d");
    EXPECT_EQ(printable("x\r\nGET /forged"), "x\\x0d\\x0aGET /forged");
    EXPECT_EQ(printable("\\x41"), "\\x5cx41");
    EXPECT_EQ(printable("\xc3\xbc\x7f"), "\\xc3\\xbc\\x7f");
    EXPECT_EQ(printable("abcdef", 3), "abc...");
}

}  // namespace
}  // namespace quorin::service
