/*
 * Tests CloudResponse, which gathers one HTTP reply from header blocks, data chunks and a
 * completion call, and on completion either parses a JSON body into reply() or raises a
 * CloudResponseException carrying a code and a message. The helpers build header blocks and play a
 * reply through a fresh response that reports to a RecordingMonitor. They collect the raised code
 * and message, the status, the number of reply members and the monitor's reports. The cases cover
 * error bodies, unreadable JSON, bodies that are not JSON, header names in any case, the last
 * header block deciding, download bodies sent to an output stream, range and length checks on
 * resumed downloads, the reply size limit, and which exception types a CloudException handler
 * catches.
 */
#include "cloud/cloud_response.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/cloud_errors.h"
#include "tests/support/recording_monitor.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::common::cloud {
namespace {

using test::RecordingMonitor;
using test::Report;
using Reports = std::vector<Report>;

// Builds one header block from a status line plus a single header, which is left out when
// contentType is empty; headerName lets a test vary the case of the header's name.
std::shared_ptr<HttpResponse> headers(const std::string& statusLine, const std::string& contentType,
                                      const std::string& headerName = "Content-Type") {
    auto response = std::make_shared<HttpResponse>(statusLine);
    if (!contentType.empty()) {
        response->addHeader(headerName + ": " + contentType);
    }
    return response;
}

// Hands the whole body to onData as one chunk; an empty body still makes one call, with an empty
// chunk.
void feed(CloudResponse& response, const std::string& body) {
    response.onData(std::make_shared<std::vector<unsigned char>>(body.begin(), body.end()));
}

// Plays one reply through a fresh response; the error it raised, if any.
struct Outcome {
    // Empty when onComplete raised nothing; it holds an empty string when the error had no token.
    std::optional<std::string> code;
    std::string message;
    int status = 0;
    // Counted from reply() after completion, so it stays 0 when the body was not parsed.
    std::size_t replyMembers = 0;
    Reports reports;
};

// Every header block goes to onHeaders before the body, and onComplete comes last. Only onComplete
// sits inside the try, so a throw from onHeaders or onData fails the test. Without an output
// stream the body is kept in memory for parsing; with one, it is written to that stream.
Outcome play(const std::vector<std::shared_ptr<HttpResponse>>& blocks, const std::string& body,
             std::shared_ptr<std::ostream> output = nullptr) {
    auto monitor = std::make_shared<RecordingMonitor>();
    auto response = output ? std::make_shared<CloudResponse>(output, monitor)
                           : std::make_shared<CloudResponse>(monitor);
    Outcome outcome;
    for (const auto& block : blocks) {
        response->onHeaders(block);
    }
    feed(*response, body);
    try {
        response->onComplete();
    } catch (const CloudResponseException& error) {
        outcome.code = error.code();
        outcome.message = error.what();
    }
    // Read after the try, so a reply that raised still reports its status.
    outcome.status = response->statusCode();
    outcome.replyMembers = response->reply().size();
    outcome.reports = monitor->reports;
    return outcome;
}

TEST(CloudResponse, ErrorRepliesBecomeResponseExceptions) {
    struct Case {
        const char* name;
        std::string body;
        std::string code;
        std::string message;
    };
    // The message is the token, a colon and a space, then the message text: "E1: m". A missing
    // token leaves the code empty and the message ": m". A message that is not a string leaves
    // nothing after the colon. A top-level array is not an object, so it comes back as
    // INVALID_JSON with the parser's position.
    const Case cases[] = {
        {"token and message", R"({"token":"E1","message":"m"})", "E1", "E1: m"},
        {"no token", R"({"message":"m"})", "", ": m"},
        {"message is a number", R"({"token":"E1","message":5})", "E1", "E1: "},
        {"not an object", R"([1,2])", "INVALID_JSON",
         "JSON ParseException: Unexpected token: [, Line: 1 Offset: 1"},
    };
    for (const auto& c : cases) {
        const Outcome outcome =
            play({headers("HTTP/1.1 401 Unauthorized", "application/json; charset=utf-8")}, c.body);
        ASSERT_TRUE(outcome.code.has_value()) << c.name;
        EXPECT_EQ(*outcome.code, c.code) << c.name;
        EXPECT_EQ(outcome.message, c.message) << c.name;
        EXPECT_EQ(outcome.status, 401);
        // The Failed report is checked only for service error replies; the report of a parse
        // failure is not checked here.
        if (c.code != "INVALID_JSON") {
            EXPECT_EQ(outcome.reports, (Reports{{Failed, 0, 0, c.message}})) << c.name;
        }
    }
}

TEST(CloudResponse, UnreadableJsonIsInvalidJsonWithItsPosition) {
    const Outcome empty = play({headers("HTTP/1.1 200 OK", "application/json")}, "");
    ASSERT_TRUE(empty.code.has_value());
    EXPECT_EQ(*empty.code, "INVALID_JSON");
    EXPECT_EQ(empty.message,
              "JSON ParseException: Unexpected End of token stream, Line: 1 Offset: 1");

    const Outcome scan = play({headers("HTTP/1.1 200 OK", "application/json")}, "{\n  \"a\": @}");
    ASSERT_TRUE(scan.code.has_value());
    EXPECT_EQ(*scan.code, "INVALID_JSON");
    EXPECT_EQ(scan.message.rfind("JSON ScanException: ", 0), 0u) << scan.message;
    // The '@' follows two spaces, the quoted name, a colon and a space, so it is the eighth
    // character of the second line.
    EXPECT_NE(scan.message.find(", Line: 2 Offset: 8"), std::string::npos) << scan.message;
}

TEST(CloudResponse, RepliesThatRaiseNothing) {
    // An HTML 404 raises nothing and keeps its status, parses no members and reports Completed.
    const Outcome html = play({headers("HTTP/1.1 404 Not Found", "text/html")}, "<html>x</html>");
    EXPECT_FALSE(html.code.has_value());
    EXPECT_EQ(html.status, 404);
    EXPECT_EQ(html.replyMembers, 0u);
    EXPECT_EQ(html.reports, (Reports{{Completed, 0, 0, ""}}));

    // A final 3xx with a JSON body is read, not raised.
    const Outcome moved = play({headers("HTTP/1.1 302 Found", "application/json")}, R"({"a":1})");
    EXPECT_FALSE(moved.code.has_value());
    EXPECT_EQ(moved.replyMembers, 1u);

    // A type that is not JSON leaves the body unread, whatever the status.
    const Outcome text =
        play({headers("HTTP/1.1 500 Error", "text/plain")}, R"({"token":"E"})");
    EXPECT_FALSE(text.code.has_value());
    EXPECT_EQ(text.replyMembers, 0u);
}

// HTTP/2 sends every header name in lower case: the content type is found without regard to
// case, as libcurl finds the others.
TEST(CloudResponse, TheContentTypeIsFoundWithoutRegardToCase) {
    // The same reply is played with the header name in lower, upper and mixed case, and each must
    // give the token as the code.
    for (const char* name : {"content-type", "CONTENT-TYPE", "Content-Type"}) {
        const Outcome outcome =
            play({headers("HTTP/2 500", "application/json", name)}, R"({"token":"E"})");
        EXPECT_EQ(outcome.status, 500) << name;
        ASSERT_TRUE(outcome.code.has_value()) << name;
        EXPECT_EQ(*outcome.code, "E") << name;
    }
}

TEST(CloudResponse, LastHeaderBlockDecides) {
    // A proxy's answer to the tunnel request, then the service's error.
    const Outcome outcome = play({headers("HTTP/1.1 200 Connection established", ""),
                                  headers("HTTP/1.1 500 Internal Server Error", "application/json")},
                                 R"({"token":"E500","message":"down"})");
    EXPECT_EQ(outcome.status, 500);
    ASSERT_TRUE(outcome.code.has_value());
    EXPECT_EQ(*outcome.code, "E500");
}

TEST(CloudResponse, DownloadBodyGoesToTheFileAndErrorBodiesDoNot) {
    test::TempDir folder;
    auto file = std::make_shared<std::ofstream>(folder / "file", std::ios::binary);
    // With an output stream, a 200 body is written as it arrives and never parsed, so even "{not
    // json" raises nothing.
    const Outcome ok = play({headers("HTTP/1.1 200 OK", "application/json")}, "{not json", file);
    EXPECT_FALSE(ok.code.has_value());
    EXPECT_FALSE(file->is_open()) << "closed at the end of the transfer";
    EXPECT_EQ(test::readFile(folder / "file"), "{not json");
    EXPECT_EQ(ok.reports, (Reports{{Completed, 0, 0, ""}}));

    auto second = std::make_shared<std::ofstream>(folder / "second", std::ios::binary);
    // A 404 JSON body is parsed and raised as the service's error, and none of it reaches the
    // file.
    const Outcome missing = play({headers("HTTP/1.1 404 Not Found", "application/json")},
                                 R"({"token":"NOT_FOUND","message":"no such file"})", second);
    ASSERT_TRUE(missing.code.has_value());
    EXPECT_EQ(*missing.code, "NOT_FOUND");
    // Closed here so that whatever the stream buffered is on disk before it is read.
    second->close();
    EXPECT_EQ(test::readFile(folder / "second"), "");
}

// progress passes on the monitor's answer, false for this monitor, and records the report
// unchanged. onAborted adds an Aborted report with its text.
TEST(CloudResponse, ForwardsProgressAndReportsStopsTwice) {
    auto monitor = std::make_shared<RecordingMonitor>(false);
    CloudResponse response(monitor);
    EXPECT_FALSE(response.progress(Progress, 5, 10, "/dl/files"));
    response.onAborted("stopped");
    EXPECT_EQ(monitor->reports, (Reports{{Progress, 5, 10, "/dl/files"}, {Aborted, 0, 0, "stopped"}}));

    // With no monitor, progress returns true and onAborted neither reports nor throws.
    CloudResponse alone(nullptr);
    EXPECT_TRUE(alone.progress(Progress, 1, 2, "x"));
    EXPECT_NO_THROW(alone.onAborted("stopped"));
}

// One download reply played through a response that expects a body from `offset` on with at
// most `maxBytes` bytes: what reached the output, and the error raised on the headers or a chunk.
struct DownloadOutcome {
    std::optional<std::string> code;
    std::string message;
    std::string written;
    bool rangeMismatch = false;
    Reports reports;
};

// expectBody is set before any headers. Each block is a status line followed by raw header lines.
// Unlike play, the headers and chunks are inside the try, because range errors come from onHeaders
// and length errors from onData.
DownloadOutcome playDownload(std::int64_t offset, std::int64_t maxBytes,
                             const std::vector<std::vector<std::string>>& blocks,
                             const std::vector<std::string>& chunks) {
    auto monitor = std::make_shared<RecordingMonitor>();
    auto output = std::make_shared<std::ostringstream>();
    CloudResponse response(output, monitor);
    response.expectBody(offset, maxBytes);
    DownloadOutcome outcome;
    try {
        for (const auto& block : blocks) {
            auto headerBlock = std::make_shared<HttpResponse>(block.front());
            for (std::size_t i = 1; i < block.size(); ++i) {
                headerBlock->addHeader(block[i]);
            }
            response.onHeaders(headerBlock);
        }
        for (const std::string& chunk : chunks) {
            feed(response, chunk);
        }
        response.onComplete();
    } catch (const CloudResponseException& error) {
        outcome.code = error.code();
        outcome.message = error.what();
    }
    // Holds what reached the stream before any error, so a length error still shows the bytes that
    // were allowed through.
    outcome.written = output->str();
    outcome.rangeMismatch = response.rangeMismatch();
    outcome.reports = monitor->reports;
    return outcome;
}

TEST(CloudResponse, DownloadBodiesStayWithinTheExpectedRangeAndLength) {
    const std::string ok200 = "HTTP/1.1 200 OK";
    const std::string ok206 = "HTTP/1.1 206 Partial Content";
    struct Case {
        const char* name;
        std::int64_t offset;
        std::int64_t maxBytes;
        std::vector<std::vector<std::string>> blocks;
        std::vector<std::string> chunks;
        const char* code;  // empty: no error
        std::string written;
    };
    // Fifty bytes, exactly the length of the range 100-149 that most resume cases ask for.
    const std::string fifty(50, 'r');
    // With maxBytes 10, the chunks "hello" and "world!" make 11 bytes: the first 10 are written
    // and the eleventh raises BODY_TOO_LONG. A maxBytes of -1 sets no limit. A 206 range of
    // 100-109 caps the body at 10 bytes even though 50 were listed. A range of 100-199 would allow
    // 100 bytes, but the listed 50 still stop "more". The range must start at the asked offset, be
    // in bytes, be readable and agree across repeated headers, or the reply is RANGE_MISMATCH with
    // nothing written. A 404 page to a resume raises nothing and writes nothing.
    const Case cases[] = {
        {"whole file within its length", 0, 10, {{ok200}}, {"hello", "world"}, "", "helloworld"},
        {"one byte more than listed",
         0,
         10,
         {{ok200}},
         {"hello", "world!"},
         "BODY_TOO_LONG",
         "helloworld"},
        {"first chunk already too long", 0, 3, {{ok200}}, {"hello"}, "BODY_TOO_LONG", "hel"},
        {"listed as empty", 0, 0, {{ok200}}, {"x"}, "BODY_TOO_LONG", ""},
        {"no limit", 0, -1, {{ok200}}, {"hello", "world!"}, "", "helloworld!"},
        {"resume at the asked offset",
         100,
         50,
         {{ok206, "Content-Range: bytes 100-149/150"}},
         {fifty},
         "",
         fifty},
        {"header name in lower case",
         100,
         50,
         {{ok206, "content-range: bytes 100-149/150"}},
         {fifty},
         "",
         fifty},
        {"total unknown", 100, 50, {{ok206, "Content-Range: bytes 100-149/*"}}, {fifty}, "", fifty},
        {"range shorter than the body sent",
         100,
         50,
         {{ok206, "Content-Range: bytes 100-109/150"}},
         {fifty},
         "BODY_TOO_LONG",
         fifty.substr(0, 10)},
        {"range longer than the listing",
         100,
         50,
         {{ok206, "Content-Range: bytes 100-199/200"}},
         {fifty, "more"},
         "BODY_TOO_LONG",
         fifty},
        {"redirect, then the range",
         100,
         50,
         {{"HTTP/1.1 302 Found", "Location: /x"}, {ok206, "Content-Range: bytes 100-149/150"}},
         {fifty},
         "",
         fifty},
        {"206 from another offset",
         100,
         50,
         {{ok206, "Content-Range: bytes 0-149/150"}},
         {fifty},
         "RANGE_MISMATCH",
         ""},
        {"206 without Content-Range", 100, 50, {{ok206}}, {fifty}, "RANGE_MISMATCH", ""},
        {"unreadable Content-Range",
         100,
         50,
         {{ok206, "Content-Range: bytes 100-/150"}},
         {fifty},
         "RANGE_MISMATCH",
         ""},
        {"other unit",
         100,
         50,
         {{ok206, "Content-Range: items 100-149/150"}},
         {fifty},
         "RANGE_MISMATCH",
         ""},
        {"Content-Range headers that disagree",
         100,
         50,
         {{ok206, "Content-Range: bytes 100-149/150", "content-range: bytes 0-49/150"}},
         {fifty},
         "RANGE_MISMATCH",
         ""},
        {"whole file to a resume", 100, 50, {{ok200}}, {fifty}, "RANGE_MISMATCH", ""},
        {"206 to a fresh download from elsewhere",
         0,
         50,
         {{ok206, "Content-Range: bytes 5-54/55"}},
         {fifty},
         "RANGE_MISMATCH",
         ""},
        {"error page to a resume is not written",
         100,
         50,
         {{"HTTP/1.1 404 Not Found", "Content-Type: text/html"}},
         {"<html>"},
         "",
         ""},
    };
    for (const auto& c : cases) {
        const DownloadOutcome outcome = playDownload(c.offset, c.maxBytes, c.blocks, c.chunks);
        EXPECT_EQ(outcome.code.value_or(""), c.code) << c.name << ": " << outcome.message;
        EXPECT_EQ(outcome.written, c.written) << c.name;
        // rangeMismatch() must be true for exactly the RANGE_MISMATCH cases and false for all the
        // others.
        EXPECT_EQ(outcome.rangeMismatch, std::string(c.code) == "RANGE_MISMATCH") << c.name;
        if (outcome.code) {
            EXPECT_EQ(outcome.reports, (Reports{{Failed, 0, 0, outcome.message}})) << c.name;
        }
    }
    // The length message names the expected byte count, and the range messages name the asked
    // offset, the status, and the offset the server sent, if any.
    EXPECT_EQ(playDownload(0, 10, {{ok200}}, {"hello", "world!"}).message,
              "The server sent more than the 10 bytes expected; the transfer is stopped");
    EXPECT_EQ(playDownload(100, 50, {{ok206, "Content-Range: bytes 0-149/150"}}, {}).message,
              "Asked for the bytes from 100 on, the server answered 206 with the bytes from 0 on");
    EXPECT_EQ(playDownload(100, 50, {{ok200}}, {}).message,
              "Asked for the bytes from 100 on, the server answered 200 without that range");
}

// Restores the default limit after each test, so the small limits set here do not carry over into
// later tests.
class ReplySizeLimitTest : public testing::Test {
  protected:
    void TearDown() override { setReplySizeLimit(kDefault); }
    // 64 MiB, the limit the test expects before any change.
    static constexpr std::int64_t kDefault = 64 * 1024 * 1024;
};

TEST_F(ReplySizeLimitTest, JsonRepliesAreReadUpToTheLimitOnly) {
    EXPECT_EQ(replySizeLimit(), kDefault);
    setReplySizeLimit(10);
    const auto playChunks = [](const std::string& statusLine,
                               const std::vector<std::string>& chunks,
                               std::shared_ptr<std::ostream> output = nullptr) {
        auto monitor = std::make_shared<RecordingMonitor>();
        auto response = output ? std::make_shared<CloudResponse>(output, monitor)
                               : std::make_shared<CloudResponse>(monitor);
        Outcome outcome;
        try {
            response->onHeaders(headers(statusLine, "application/json"));
            for (const std::string& chunk : chunks) {
                feed(*response, chunk);
            }
            response->onComplete();
        } catch (const CloudResponseException& error) {
            outcome.code = error.code();
            outcome.message = error.what();
        }
        outcome.replyMembers = response->reply().size();
        outcome.reports = monitor->reports;
        return outcome;
    };
    // The chunks "{"ab":" (6 bytes) and "123}" (4 bytes) add up to exactly the 10-byte limit and
    // are accepted. Changing "123}" to "1234}" makes 11 bytes and raises REPLY_TOO_LARGE.
    const Outcome exact = playChunks("HTTP/1.1 200 OK", {R"({"ab":)", "123}"});
    EXPECT_FALSE(exact.code.has_value()) << exact.message;
    EXPECT_EQ(exact.replyMembers, 1u);

    const std::string tooLarge =
        "The reply of the server is larger than the 10 bytes allowed; it is not read";
    const Outcome over = playChunks("HTTP/1.1 200 OK", {R"({"ab":)", "1234}"});
    ASSERT_TRUE(over.code.has_value());
    EXPECT_EQ(*over.code, "REPLY_TOO_LARGE");
    EXPECT_EQ(over.message, tooLarge);
    EXPECT_EQ(over.reports, (Reports{{Failed, 0, 0, tooLarge}}));

    // The limit applies before the error body is read, so the 28-byte error reply raises
    // REPLY_TOO_LARGE instead of its own token.
    const Outcome error =
        playChunks("HTTP/1.1 503 Unavailable", {R"({"token":"E","message":"m"})"});
    ASSERT_TRUE(error.code.has_value());
    EXPECT_EQ(*error.code, "REPLY_TOO_LARGE") << "an error body is held to the limit too";

    // A download's body goes to its file, not to memory: the limit is not its business.
    auto file = std::make_shared<std::ostringstream>();
    // A hundred '{' bytes go to the stream whole, neither limited nor parsed.
    const Outcome download = playChunks("HTTP/1.1 200 OK", {std::string(100, '{')}, file);
    EXPECT_FALSE(download.code.has_value());
    EXPECT_EQ(file->str().size(), 100u);

    // At 3 MiB, one byte over the limit shows the limit in MiB with one decimal place.
    setReplySizeLimit(std::int64_t{3} * 1024 * 1024);
    EXPECT_NE(playChunks("HTTP/1.1 200 OK", {std::string(3 * 1024 * 1024 + 1, ' ')})
                  .message.find("larger than the 3.0 MiB allowed"),
              std::string::npos);
}

// Neither CloudResponseException nor CloudCommunicationException is caught by a CloudException
// handler; only a CloudException itself is.
TEST(CloudErrors, SiblingsCatchOnlyThemselves) {
    const auto caughtAsCloudException = [](auto thrown) {
        try {
            throw thrown;
        } catch (const CloudException&) {
            return true;
        } catch (...) {
            return false;
        }
    };
    EXPECT_FALSE(caughtAsCloudException(CloudResponseException("E", "E: m")));
    EXPECT_FALSE(caughtAsCloudException(CloudCommunicationException("timeout")));
    EXPECT_TRUE(caughtAsCloudException(CloudException("general")));

    CloudResponse response(nullptr);
    try {
        // onError raises a CloudCommunicationException that carries the text it was given.
        response.onError("Could not resolve host");
        // Reached only if onError returns without throwing.
        ADD_FAILURE();
    } catch (const CloudCommunicationException& error) {
        EXPECT_STREQ(error.what(), "Could not resolve host");
    }
}

}  // namespace
}  // namespace quorin::common::cloud
