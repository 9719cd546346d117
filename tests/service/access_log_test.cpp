#include "service/access_log.h"

#include <gtest/gtest.h>

#include <string>

#include "service/names.h"

namespace quorin::service {
namespace {

using namespace std::chrono_literals;

const auto kNoon = std::chrono::system_clock::time_point(std::chrono::milliseconds(784123200042));

// A line a log collector can take: well-formed UTF-8, no raw control character, one object.
void expectOneJsonLine(const std::string& line) {
    EXPECT_TRUE(isValidUtf8(line)) << line;
    for (const char c : line) {
        EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
    }
    EXPECT_TRUE(line.starts_with("{\"time\":\"1994-11-06T12:00:00.042Z\",")) << line;
    EXPECT_TRUE(line.ends_with("}")) << line;
}

TEST(FormatRequestLine, HasTimePeerRequestStatusBytesAndDuration) {
    const RequestRecord record{"127.0.0.1:5000",
                               "GET",
                               "/dl/file/demo/setup.zip",
                               200,
                               1234,
                               std::chrono::milliseconds(1500),
                               true};
    const std::string line = formatRequestLine(record, kNoon);
    EXPECT_EQ(line, R"({"time":"1994-11-06T12:00:00.042Z","peer":"127.0.0.1:5000","method":"GET",)"
                    R"("target":"/dl/file/demo/setup.zip","status":200,"bytes":1234,)"
                    R"("duration_s":1.500,"completed":true})");
    expectOneJsonLine(line);
}

TEST(FormatRequestLine, MarksCutResponsesAndUnreadableRequests) {
    const RequestRecord record{"[::1]:80", "-", "", 400, 0, {}, false};
    EXPECT_EQ(formatRequestLine(record, kNoon),
              R"({"time":"1994-11-06T12:00:00.042Z","peer":"[::1]:80","method":"-","target":"",)"
              R"("status":400,"bytes":0,"duration_s":0.000,"completed":false})");
}

TEST(FormatRequestLine, KeepsOnlyTheReferenceIdOfAListingQuery) {
    const RequestRecord record{
        "127.0.0.1:5000", "GET", "/dl/files?machineid=9f8e7d6c&refid=DEMO", 200, 1, {}, true};
    const std::string line = formatRequestLine(record, kNoon);
    EXPECT_NE(line.find(R"("target":"/dl/files?machineid=-&refid=DEMO")"), std::string::npos)
        << line;
    EXPECT_EQ(line.find("9f8e7d6c"), std::string::npos) << line;
}

TEST(FormatRequestLine, NeitherControlCharactersNorBrokenUtf8EscapeTheString) {
    const std::string target = "/a\"b\\c\x1b[31m\xff\xc3(\xe2\x82\xac";
    const RequestRecord record{"1.2.3.4:5", "G\nT", target, 404, 1, {}, true};
    const std::string line = formatRequestLine(record, kNoon);
    EXPECT_NE(line.find(R"("method":"G\nT","target":"/a\"b\\c\u001b[31m)"
                        "\xEF\xBF\xBD\xEF\xBF\xBD(\xE2\x82\xAC\""),
              std::string::npos)
        << line;
    expectOneJsonLine(line);
}

TEST(FormatMessageLine, HasTimeLevelAndMessage) {
    const std::pair<LogLevel, std::string> cases[] = {
        {LogLevel::Info, "info"}, {LogLevel::Warning, "warning"}, {LogLevel::Error, "error"}};
    for (const auto& [level, name] : cases) {
        const std::string line = formatMessageLine("bad \"x\"\r\n\x80", level, kNoon);
        EXPECT_EQ(line, R"({"time":"1994-11-06T12:00:00.042Z","level":")" + name +
                            R"(","message":"bad \"x\"\r\n)"
                            "\xEF\xBF\xBD\"}");
        expectOneJsonLine(line);
    }
}

TEST(LoggedTarget, WritesOnlyTheReferenceIdsValue) {
    const std::pair<std::string, std::string> cases[] = {
        {"/dl/file/demo/a%20b.zip", "/dl/file/demo/a%20b.zip"},
        {"/dl/files?machineid=abc&refid=DEMO", "/dl/files?machineid=-&refid=DEMO"},
        {"/dl/files?refid=DEMO&password=hunter2&x", "/dl/files?refid=DEMO&password=-&x"},
        {"/x?a=1&&b=", "/x?a=-&&b=-"},
        {"/x?refid=a=b", "/x?refid=a=b"},
        {"/x?", "/x?"},
        {"/x?%72efid=secret", "/x?%72efid=-"},
        {"https://admin:hunter2@host:8443/dl/files?machineid=abc&refid=DEMO",
         "https://-@host:8443/dl/files?machineid=-&refid=DEMO"},
        {"https://a@b:c@host/x", "https://-@host/x"},
        {"https://host/a@b", "https://host/a@b"},
        {"/dl/file/demo/a@b", "/dl/file/demo/a@b"},
        {"admin:hunter2@host/x", "-@host/x"},
        {"", ""},
    };
    for (const auto& [target, logged] : cases) {
        EXPECT_EQ(loggedTarget(target), logged) << target;
    }
    EXPECT_EQ(loggedTarget("/abcdef?refid=x", 4), "/abc...");
}

TEST(ValidUtf8, ReplacesEveryByteOutsideAWellFormedSequence) {
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC \xF0\x9F\x98\x80",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xFF", r},
        {"a\x80z", "a" + r + "z"},
        {"\xC0\xAF", r + r},                  // overlong '/'
        {"\xED\xA0\x80", r + r + r},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {"\xE2\x82", r + r},                  // cut short
        {"\xE2\x82z", r + r + "z"},
        {std::string("\0", 1), std::string("\0", 1)},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(validUtf8(text), expected) << printable(text);
    }
}

TEST(Printable, EscapesWhatCouldForgeOrBreakALogLine) {
    EXPECT_EQ(printable("/a b?c=d"), "/a b?c=d");
    EXPECT_EQ(printable("x\r\nGET /forged"), "x\\x0d\\x0aGET /forged");
    EXPECT_EQ(printable("\\x41"), "\\x5cx41");
    EXPECT_EQ(printable("\xc3\xbc\x7f"), "\\xc3\\xbc\\x7f");
    EXPECT_EQ(printable("abcdef", 3), "abc...");
}

TEST(LogThrottle, LetsOneLineThroughPerIntervalAndCountsTheRest) {
    LogThrottle throttle(1s);
    const auto start = std::chrono::steady_clock::time_point(100s);
    EXPECT_EQ(throttle.admit(start), 0u);
    EXPECT_EQ(throttle.admit(start + 10ms), std::nullopt);
    EXPECT_EQ(throttle.admit(start + 999ms), std::nullopt);
    EXPECT_EQ(throttle.admit(start + 1s), 2u);
    EXPECT_EQ(throttle.admit(start + 1500ms), std::nullopt);
    EXPECT_EQ(throttle.admit(start + 5s), 1u);
    EXPECT_EQ(throttle.admit(start + 10s), 0u);
}

TEST(LogThrottle, TheLineLetThroughSaysHowManyWereHeldBack) {
    EXPECT_EQ(heldBackNote(0, "refused"), "");
    EXPECT_EQ(heldBackNote(3, "refused"), " (3 more refused since the last such line)");
}

}  // namespace
}  // namespace quorin::service
