/*
 * Tests the URL text helpers: percent decoding with and without '+' as a space, path-segment
 * encoding and its round trip, query parsing into a map, and splitting a request target at the
 * question mark.
 */
#include "service/url_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace quorin::service {
namespace {

// A '%' must be followed by two hex digits, so "%%41" fails: its first '%' is followed by "%4".
// With false, '+' stays itself.
TEST(PercentDecode, DecodesEscapesAndRefusesMalformedOnes) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"plain", "plain"},
        {"a%20b", "a b"},
        {"%2e%2E%2f", "../"},
        {"%C3%BC", "\xc3\xbc"},
        {"%00", std::string(1, '\0')},
        {"a+b", "a+b"},
        {"100%", std::nullopt},
        {"%2", std::nullopt},
        {"%zz", std::nullopt},
        {"%%41", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(percentDecode(text, false), expected) << text;
    }
    // With true, '+' becomes a space, but an escaped '+' stays '+'.
    EXPECT_EQ(percentDecode("a+b%2B", true), "a b+");
}

// Besides the unreserved characters, the 'h' starting any lowercase "http" is escaped as %68;
// "htt" and uppercase "HTTP" are left alone.
TEST(EncodePathSegment, KeepsUnreservedCharactersAndEscapesTheRest) {
    const std::pair<std::string, std::string> cases[] = {
        {"setup-1.0_x~y.zip", "setup-1.0_x~y.zip"},
        {"a b#c?d/e%f", "a%20b%23c%3Fd%2Fe%25f"},
        {"Grüße", "Gr%C3%BC%C3%9Fe"},
        {"http-notes.txt", "%68ttp-notes.txt"},
        {"my-https-and-http", "my-%68ttps-and-%68ttp"},
        {"hat htt http", "hat%20htt%20%68ttp"},
        {"HTTP", "HTTP"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(encodePathSegment(text), expected) << text;
    }
}

TEST(EncodePathSegment, EveryByteComesBackThroughPercentDecode) {
    std::string everyByte;
    for (int byte = 0; byte < 256; ++byte) {
        everyByte += static_cast<char>(byte);
    }
    everyByte += "http";
    const std::string encoded = encodePathSegment(everyByte);
    EXPECT_EQ(encoded.find('/'), std::string::npos);
    EXPECT_EQ(encoded.find("http"), std::string::npos);
    EXPECT_EQ(percentDecode(encoded, false), everyByte);
}

TEST(ParseQuery, DecodesPairsAndKeepsTheFirstOfRepeatedNames) {
    // Shows each rule. '+' is a space and %2B a plus. The empty pair between "&&" is skipped, a
    // name without '=' maps to "", and the second refid is ignored.
    const auto pairs = parseQuery("machineid=a%2Bb+c&refid=demo&&flag&refid=other");
    ASSERT_TRUE(pairs.has_value());
    const std::map<std::string, std::string> expected = {
        {"machineid", "a+b c"}, {"refid", "demo"}, {"flag", ""}};
    EXPECT_EQ(*pairs, expected);
}

TEST(ParseQuery, RefusesMalformedEscapes) {
    EXPECT_FALSE(parseQuery("refid=%zz").has_value());
    EXPECT_FALSE(parseQuery("re%fid=x").has_value());
    // An empty query is valid and gives no pairs.
    EXPECT_EQ(parseQuery("")->size(), 0U);
}

TEST(SplitTarget, SplitsAtTheFirstQuestionMark) {
    const Target withQuery = splitTarget("/dl/files?refid=a?b");
    EXPECT_EQ(withQuery.path, "/dl/files");
    EXPECT_EQ(withQuery.query, "refid=a?b");
    const Target withoutQuery = splitTarget("/");
    EXPECT_EQ(withoutQuery.path, "/");
    EXPECT_EQ(withoutQuery.query, "");
}

}  // namespace
}  // namespace quorin::service
