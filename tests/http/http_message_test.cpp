/*
 * Checks how the HTTP message types turn parameters, status lines, header lines and credentials
 * into text, and how they read them back. encodeParameters and a POST's setParameters produce the
 * same percent-escaped text, so the body test near the end expects the same escaping as the first
 * test. Each test builds its own objects, and no state is shared between tests.
 */
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <sstream>

#include "http/http_credential.h"
#include "http/http_request.h"
#include "http/http_response.h"
#include "http/parameter_map.h"

namespace quorin::common::cloud {
namespace {

using namespace std::string_literals;

TEST(EncodeParameters, MapOrderThenInsertionOrderWithPercentEncoding) {
    ParameterMap parameters;
    // An empty map encodes to the empty string, with no stray '&'.
    EXPECT_EQ(encodeParameters(parameters), "");
    parameters.add("b", "2");
    parameters.add("a", "1");
    // Keys come out sorted, but two values under one key keep the order they were added in, giving
    // "a=1&a=0" before "b=2".
    parameters.add("a", "0");
    EXPECT_EQ(encodeParameters(parameters), "a=1&a=0&b=2");

    ParameterMap service;
    service.add("refid", "AB CD");
    service.add("machineid", "0A1B");
    EXPECT_EQ(encodeParameters(service), "machineid=0A1B&refid=AB%20CD");

    ParameterMap awkward;
    // The key's '&' and '=' are escaped so they cannot split pairs. '-', '.', '_' and '~' pass
    // through, while '/', '?', '+' and each byte of the two-byte sequence become upper-case %XX.
    awkward.add("k&=", "-._~/?\xC3\xA9+");
    // The value holds an embedded NUL, and the expected output shows that encoding stops there,
    // leaving "before".
    awkward.add("nul", "before\0after"s);
    // Keys compare as unsigned bytes: 'B' (0x42) sorts before 'k' (0x6B), and 0xFF sorts after
    // both.
    awkward.add("\xFF", "high bytes sort last");
    awkward.add("B", "upper case sorts first");
    EXPECT_EQ(encodeParameters(awkward),
              "B=upper%20case%20sorts%20first&k%26%3D=-._~%2F%3F%C3%A9%2B&nul=before&"
              "%FF=high%20bytes%20sort%20last");
}

struct StatusCase {
    const char* line;
    int status;
    const char* reason;
};

TEST(HttpResponse, StatusLineWords) {
    // The version decides whether a two-word line is read. "HTTP/1.1 200" gives status 0, while
    // "HTTP/2 200" and "HTTP/3 404" give their code with an empty reason.
    const StatusCase cases[] = {
        {"HTTP/1.1 404 Not Found", 404, "Not Found"},
        {"HTTP/1.1 200 OK", 200, "OK"},
        {"HTTP/1.1 200", 0, ""},  // trailing blank already stripped: two words
        {"HTTP/2 200", 200, ""},    // no reason phrase in HTTP/2
        {"HTTP/3 404", 404, ""},
        {"HTTP/1.1 302  Found", 302, "Found"},  // an empty word before the reason adds nothing
        {"HTTP/1.1 500 Internal  Error", 500, "Internal  Error"},
        {"HTTP/1.0 103 Early Hints", 103, "Early Hints"},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        const HttpResponse response(c.line);
        EXPECT_EQ(response.status, c.status) << c.line;
        EXPECT_EQ(response.reason, c.reason) << c.line;
    }
}

TEST(HttpResponse, StatusCodeThatIsNoNumberIsABadCast) {
    // In each line the word after the version is not a number, including the empty word that a
    // double space leaves, so the cast throws instead of giving status 0.
    for (const char* line : {"HTTP/1.1 OK Fine", "HTTP/1.1 20x OK", "HTTP/1.1  200 OK", "HTTP/2 20x"}) {
        try {
            HttpResponse response(line);
            ADD_FAILURE() << "no error for " << line;
        } catch (const boost::bad_lexical_cast& error) {
            EXPECT_STREQ(error.what(), "bad cast");
        }
    }
}

TEST(HttpResponse, HeaderLines) {
    HttpResponse response("HTTP/1.1 200 OK");
    response.addHeader("Content-Type: application/json");
    response.addHeader("Content-Type: text/html");  // the first one wins
    response.addHeader("X-Empty:");
    // A line without a colon is still stored, keyed by the whole line.
    response.addHeader("NoColon");
    response.addHeader(": starts with colon");
    // Only the first colon splits the name from the value, and the value loses blanks at both
    // ends, leaving "a: b".
    response.addHeader("X-Spaced:   a: b  ");
    EXPECT_EQ(response.getContentType(), "application/json");
    EXPECT_EQ(response.getHeader("X-Empty"), "");
    EXPECT_EQ(response.headers.count("X-Empty"), 1u);
    EXPECT_EQ(response.headers.count("NoColon"), 1u);
    EXPECT_EQ(response.headers.count(": starts with colon"), 1u);
    EXPECT_EQ(response.getHeader("X-Spaced"), "a: b");
    EXPECT_EQ(response.getHeader("content-type"), "");  // names are exact
}

TEST(HttpCredential, UserPasswordForm) {
    EXPECT_EQ(HttpCredential("u", "").userPassword(), "u:");
    EXPECT_EQ(HttpCredential("", "").userPassword(), ":");
    // The colons are joined as they are, with no escaping.
    EXPECT_EQ(HttpCredential("a:b", "p:q").userPassword(), "a:b:p:q");
}

TEST(HttpRequest, ParametersOfAPostBecomeItsBodyAtOnce) {
    auto post = std::make_shared<HttpRequest>("/submit", nullptr);
    post->method = HttpRequest::Post;
    auto parameters = std::make_shared<ParameterMap>();
    parameters->add("x", "1 2");
    // For a POST, setting parameters encodes them into the body at once and sets bodyMode and
    // contentLength; "x=1%202" is 7 bytes.
    post->setParameters(parameters);
    EXPECT_EQ(post->bodyMode, HttpRequest::Parameters);
    std::ostringstream body;
    body << post->body->rdbuf();
    EXPECT_EQ(body.str(), "x=1%202");
    EXPECT_EQ(post->contentLength, 7);

    // Later changes to the map do not re-encode; a GET is never encoded into a body.
    parameters->add("y", "3");
    // The earlier encoding stands: adding "y" changed only the shared map, not the body or its
    // length.
    EXPECT_EQ(post->contentLength, 7);
    auto get = std::make_shared<HttpRequest>("/list", nullptr);
    // On a GET a null map is replaced by an empty one, and nothing goes into a body.
    get->setParameters(nullptr);
    ASSERT_NE(get->parameters, nullptr);
    EXPECT_TRUE(get->parameters->empty());
    EXPECT_EQ(get->contentLength, 0);
}

}  // namespace
}  // namespace quorin::common::cloud
