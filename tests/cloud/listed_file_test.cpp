#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cloud/listed_file.h"
#include "support/json/reader.h"

namespace quorin::common::cloud {
namespace {

TEST(ListedFile, NamesThatCannotBeAFileOfTheFolderAreRefusedWithTheirReason) {
    struct Case {
        std::string name;
        std::string reason;
    };
    const std::string control = "the name holds a control character";
    const Case cases[] = {
        {"setup.zip", ""},
        {"with blank \xC3\xA9.txt", ""},
        {"...", ""},
        {".hidden", ""},
        {"", "the name is empty"},
        {".", "the name stands for a folder"},
        {"..", "the name stands for a folder"},
        {"sub/file", "the name holds a path separator"},
        {"/etc/passwd", "the name holds a path separator"},
        {"..\\up", "the name holds a path separator"},
        {"line\nfeed", control},
        {"carriage\rreturn", control},
        {"tab\tbed", control},
        {std::string("nul\0cut", 7), control},
        {"\x1b[31mred", control},
        {"delete\x7f", control},
        {"\x1f", control},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unsafeNameReason(c.name), c.reason) << escapedForLog(c.name);
    }
}

TEST(ListedFile, EscapedTextKeepsToOneLineAndCanBeReadBack) {
    EXPECT_EQ(escapedForLog("plain name.zip"), "plain name.zip");
    EXPECT_EQ(escapedForLog("a\nINFO forged"), "a\\x0aINFO forged");
    EXPECT_EQ(escapedForLog(std::string("\0\x1f\x7f", 3)), "\\x00\\x1f\\x7f");
    EXPECT_EQ(escapedForLog("back\\slash \"quoted\""), "back\\\\slash \\\"quoted\\\"");
    // A literal "\x0a" in a name stays distinguishable from a line feed.
    EXPECT_EQ(escapedForLog("\\x0a"), "\\\\x0a");
    EXPECT_EQ(escapedForLog("\xC3\xA9\xE6\x97\xA5"), "\xC3\xA9\xE6\x97\xA5") << "UTF-8 is kept";
}

TEST(ListedFile, OnlyHttpSchemesMakeAUrlAbsolute) {
    struct Case {
        const char* url;
        bool absolute;
    };
    const Case cases[] = {
        {"https://cdn.example/f.zip", true},
        {"http://cdn.example/f.zip", true},
        {"HTTPS://cdn.example/f.zip", true},
        {"hTtP://cdn.example/f.zip", true},
        {"/files/httpd-guide.txt", false},
        {"/dl/file/REF/http.zip", false},
        {"gopher://cdn.example/f#http", false},
        {"file:///etc/passwd?http://x", false},
        {"https:/cdn.example/f.zip", false},
        {"https:cdn.example", false},
        {" https://cdn.example/f.zip", false},
        {"httpsx://cdn.example", false},
        {"http", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isAbsoluteUrl(c.url), c.absolute) << c.url;
    }
}

json::UnknownElement parsed(const std::string& text) {
    json::Object object;
    std::istringstream stream(text);
    json::Reader::read(object, stream);
    return json::UnknownElement(object);
}

TEST(ListedFile, EntriesAreReadWithDefaultsForWhatIsMissing) {
    json::UnknownElement element =
        parsed(R"({"name":"a.zip","url":"/f/a","length":5000000000.9,"md5":"AB"})");
    const ListedFile file = readListedFile(element);
    EXPECT_EQ(file.name, "a.zip");
    EXPECT_EQ(file.url, "/f/a");
    EXPECT_EQ(file.size, 5'000'000'000);
    EXPECT_EQ(file.md5, "AB");
    EXPECT_EQ(asciiLowerCase("0A1B2C3D4E5F6A7B8C9DAEBFCFDFEF00"),
              "0a1b2c3d4e5f6a7b8c9daebfcfdfef00");
    EXPECT_EQ(asciiLowerCase("\xC3\x89Z"), "\xC3\x89z") << "only ASCII letters change";

    json::UnknownElement odd = parsed(R"({"name":7,"length":1e30})");
    const ListedFile defaults = readListedFile(odd);
    EXPECT_EQ(defaults.name, "");
    EXPECT_EQ(defaults.url, "");
    EXPECT_EQ(defaults.size, 0);
}

}  // namespace
}  // namespace quorin::common::cloud
