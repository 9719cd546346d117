/*
 * Checks the JSON text helpers against exact expected bytes: jsonQuoted for single strings,
 * JsonWriter for nested objects and arrays built by chained calls, and jsonError for the error
 * body. The cases fix which bytes get escaped and where commas fall between members and elements.
 */
#include "service/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quorin::service {
namespace {

TEST(JsonQuoted, EscapesQuotesBackslashesAndControlCharactersOnly) {
    // Only the quote, the backslash and bytes below 0x20 are escaped; 0x7f, the slash and
    // multi-byte UTF-8 pass through unchanged. The NUL case is built with an explicit length of 8,
    // since a plain literal would stop at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\folder\\file", R"("C:\\folder\\file")"},
        {"line\nbreak\ttab\rreturn", R"("line\nbreak\ttab\rreturn")"},
        {"\b\f", R"("\b\f")"},
        {std::string("nul\0here", 8), R"("nul\u0000here")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"a/b #1", R"("a/b #1")"},
        {"Grüße € 😀", "\"Grüße € 😀\""},
    };
    for (const auto& [text, expected] : cases) {
        // The input is streamed into the failure message so a failing row can be told apart.
        EXPECT_EQ(jsonQuoted(text), expected) << text;
    }
}

TEST(JsonWriter, SeparatesMembersAndElementsAtEveryLevel) {
    JsonWriter json;
    // A comma goes only between siblings: none after a last element, none inside the empty object
    // and array, and one between the closed array and the next member. The largest uint64_t value
    // is written out in full.
    json.beginObject()
        .key("fileset")
        .beginArray()
        .beginObject()
        .member("name", "a b.zip")
        .member("length", std::uint64_t{12})
        .endObject()
        .beginObject()
        .endObject()
        .value("x")
        .value(std::uint64_t{18446744073709551615ULL})
        .beginArray()
        .endArray()
        .endArray()
        .member("empty", "")
        .endObject();
    EXPECT_EQ(json.text(),
              R"({"fileset":[{"name":"a b.zip","length":12},{},"x",18446744073709551615,[]],)"
              R"("empty":""})");
}

TEST(JsonWriter, EscapesMemberNamesToo) {
    JsonWriter json;
    // Both the member name and its value go through the same escaping.
    json.beginObject().member("a\"b", "c\\d").endObject();
    EXPECT_EQ(json.text(), R"({"a\"b":"c\\d"})");
}

TEST(JsonError, HasTokenThenMessage) {
    // The token member comes first, and the quotes in the message are escaped.
    EXPECT_EQ(jsonError("NOT_FOUND", "no \"such\" path"),
              R"({"token":"NOT_FOUND","message":"no \"such\" path"})");
}

}  // namespace
}  // namespace quorin::service
