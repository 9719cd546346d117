#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "cloud/cloud_errors.h"
#include "cloud/cloud_response.h"
#include "tests/support/recording_monitor.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::common::cloud {
namespace {

using test::RecordingMonitor;
using test::Report;
using Reports = std::vector<Report>;

std::shared_ptr<HttpResponse> headers(const std::string& statusLine, const std::string& contentType,
                                      const std::string& headerName = "Content-Type") {
    auto response = std::make_shared<HttpResponse>(statusLine);
    if (!contentType.empty()) {
        response->addHeader(headerName + ": " + contentType);
    }
    return response;
}

void feed(CloudResponse& response, const std::string& body) {
    response.onData(std::make_shared<std::vector<unsigned char>>(body.begin(), body.end()));
}

// Plays one reply through a fresh response; the error it raised, if any.
struct Outcome {
    std::optional<std::string> code;
    std::string message;
    int status = 0;
    std::size_t replyMembers = 0;
    Reports reports;
};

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
    EXPECT_NE(scan.message.find(", Line: 2 Offset: 8"), std::string::npos) << scan.message;
}

TEST(CloudResponse, RepliesThatRaiseNothing) {
    const Outcome html = play({headers("HTTP/1.1 404 Not Found", "text/html")}, "<html>x</html>");
    EXPECT_FALSE(html.code.has_value());
    EXPECT_EQ(html.status, 404);
    EXPECT_EQ(html.replyMembers, 0u);
    EXPECT_EQ(html.reports, (Reports{{Completed, 0, 0, ""}}));

    // A final 3xx with a JSON body is read, not raised.
    const Outcome moved = play({headers("HTTP/1.1 302 Found", "application/json")}, R"({"a":1})");
    EXPECT_FALSE(moved.code.has_value());
    EXPECT_EQ(moved.replyMembers, 1u);

    // The header name is exact: a lower-case one is not recognised and the body is dropped.
    const Outcome lower =
        play({headers("HTTP/1.1 500 Error", "application/json", "content-type")}, R"({"token":"E"})");
    EXPECT_FALSE(lower.code.has_value());
    EXPECT_EQ(lower.replyMembers, 0u);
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
    const Outcome ok = play({headers("HTTP/1.1 200 OK", "application/json")}, "{not json", file);
    EXPECT_FALSE(ok.code.has_value());
    EXPECT_FALSE(file->is_open()) << "closed at the end of the transfer";
    EXPECT_EQ(test::readFile(folder / "file"), "{not json");
    EXPECT_EQ(ok.reports, (Reports{{Completed, 0, 0, ""}}));

    auto second = std::make_shared<std::ofstream>(folder / "second", std::ios::binary);
    const Outcome missing = play({headers("HTTP/1.1 404 Not Found", "application/json")},
                                 R"({"token":"NOT_FOUND","message":"no such file"})", second);
    ASSERT_TRUE(missing.code.has_value());
    EXPECT_EQ(*missing.code, "NOT_FOUND");
    second->close();
    EXPECT_EQ(test::readFile(folder / "second"), "");
}

TEST(CloudResponse, ForwardsProgressAndReportsStopsTwice) {
    auto monitor = std::make_shared<RecordingMonitor>(false);
    CloudResponse response(monitor);
    EXPECT_FALSE(response.progress(Progress, 5, 10, "/dl/files"));
    response.onAborted("stopped");
    EXPECT_EQ(monitor->reports, (Reports{{Progress, 5, 10, "/dl/files"}, {Aborted, 0, 0, "stopped"}}));

    CloudResponse alone(nullptr);
    EXPECT_TRUE(alone.progress(Progress, 1, 2, "x"));
    EXPECT_NO_THROW(alone.onAborted("stopped"));
}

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
        response.onError("Could not resolve host");
        ADD_FAILURE();
    } catch (const CloudCommunicationException& error) {
        EXPECT_STREQ(error.what(), "Could not resolve host");
    }
}

}  // namespace
}  // namespace quorin::common::cloud
