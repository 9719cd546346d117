/*
 * Checks, on any system, how splitCommandLine breaks a line into arguments, the exact text
 * joinCommandLine builds from arguments, and which addresses isWebAddress accepts, each as a table
 * of cases run in a loop.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace quorin::platform {
namespace {

TEST(SplitCommandLine, SplitsAtBlanksOutsideQuotes) {
    // Quotes only group text: they are dropped and the text on both sides joins, so a"b c"d gives
    // the one argument ab cd, and """" is two empty groups that give one empty argument. A quote
    // left open runs to the end of the line.
    const struct {
        const char* line;
        std::vector<std::string> arguments;
    } cases[] = {
        {"", {}},
        {" \t  ", {}},
        {"setup.exe", {"setup.exe"}},
        {"  a \t b  ", {"a", "b"}},
        {R"(setup.exe --mode "full install")", {"setup.exe", "--mode", "full install"}},
        {R"(a"b c"d)", {"ab cd"}},
        {R"("")", {""}},
        {R"(x "" y)", {"x", "", "y"}},
        {R"("""")", {""}},
        {R"(a""b)", {"ab"}},
        {"\"tab\tinside\"", {"tab\tinside"}},
        {R"("my setup.exe" /S)", {"my setup.exe", "/S"}},
        // No escapes: the backslash stays and the quote after it opens a group.
        {R"(C:\dir\a\"b c")", {R"(C:\dir\a\b c)"}},
        {R"(open "left open)", {"open", "left open"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitCommandLine(c.line), c.arguments) << '[' << c.line << ']';
    }
}

// The parsing side is checked against Windows' own parsers by the Windows tests; here the exact
// text, so that a change of quoting is seen on every system.
TEST(JoinCommandLine, QuotesOnlyWhatNeedsIt) {
    const struct {
        std::vector<std::wstring> argv;
        std::wstring line;
    } cases[] = {
        {{LR"(C:\setup.exe)"}, LR"("C:\setup.exe")"},
        {{LR"(C:\Program Files\setup.exe)", L"/S"}, LR"("C:\Program Files\setup.exe" /S)"},
        {{LR"(C:\dir\)", L"x"}, LR"("C:\dir\" x)"},  // the program's name has no escapes
        {{L"p", L""}, LR"("p" "")"},
        {{L"p", L"two words", L"tab\there", L"new\nline"},
         L"\"p\" \"two words\" \"tab\there\" \"new\nline\""},
        {{L"p", LR"(back\slash)", LR"(trailing\)"}, LR"("p" back\slash trailing\)"},
        {{L"p", LR"(a"b)"}, LR"("p" "a\"b")"},
        {{L"p", LR"(end\)", LR"(blank end\)"}, LR"("p" end\ "blank end\\")"},
        {{L"p", LR"(\")"}, LR"("p" "\\\"")"},
        {{L"p", LR"(a\\"b c)"}, LR"("p" "a\\\\\"b c")"},
        {{L"p", L"caf\u00e9"}, L"\"p\" caf\u00e9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(joinCommandLine(c.argv), c.line);
    }
}

TEST(IsWebAddress, OnlyHttpAndHttpsWithSomethingAfterTheScheme) {
    // The scheme matches in any case, needs both slashes and at least one character after them,
    // and a leading blank fails.
    const struct {
        const char* address;
        bool web;
    } cases[] = {
        {"https://example.com/help", true}, {"http://example.com", true},
        {"HTTPS://EXAMPLE.COM", true},      {"Http://x", true},
        {"https://", false},                {"http:/x", false},
        {"file:///C:/setup.exe", false},    {"C:\\setup.exe", false},
        {"ftp://example.com", false},       {"javascript:alert(1)", false},
        {" https://example.com", false},    {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isWebAddress(c.address), c.web) << c.address;
    }
}

}  // namespace
}  // namespace quorin::platform
