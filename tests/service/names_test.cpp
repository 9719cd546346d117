/*
 * Table-driven checks of the name validators: UTF-8 well-formedness, reference ids limited to a
 * small character set, file names that must be one path element, and a containment test between
 * two paths. Each test pairs an input with its expected verdict and prints the input when a row
 * fails.
 */
#include "service/names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quorin::service {
namespace {

TEST(IsValidUtf8, AcceptsWellFormedAndRefusesMalformedSequences) {
    // The refused rows cover each kind of malformed sequence: cut short, a lone continuation byte,
    // overlong forms, a surrogate, a code point above the maximum, an impossible lead byte, and a
    // lead byte followed by a non-continuation byte; the empty string counts as valid.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"ascii", true},
        {"\xc3\xbc", true},           // ü
        {"\xe2\x82\xac", true},       // €
        {"\xf0\x9f\x98\x80", true},   // U+1F600
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xc3", false},              // cut short
        {"\xe2\x82", false},          // cut short
        {"\x80", false},              // stray continuation byte
        {"\xc0\xaf", false},          // overlong '/'
        {"\xe0\x80\xaf", false},      // overlong '/'
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", false},  // impossible lead byte
        {"\xc3\x28", false},          // bad continuation
        {"ok\xff", false},
    };
    for (const auto& [text, valid] : cases) {
        // PrintToString escapes the raw bytes, so a failing row stays readable in the test log.
        EXPECT_EQ(isValidUtf8(text), valid) << testing::PrintToString(text);
    }
}

TEST(IsSafeRefId, AllowsLettersDigitsDashAndUnderscoreOnly) {
    // The two length rows pin the limit: exactly kMaxRefIdLength characters passes, one more
    // fails. Dots, slashes, spaces, an embedded NUL, non-ASCII bytes and '%' are all refused, so a
    // reference id can neither name a parent folder nor carry an encoded separator.
    const std::pair<std::string, bool> cases[] = {
        {"demo", true},
        {"Zelto-2024_R1", true},
        {std::string(kMaxRefIdLength, 'a'), true},
        {std::string(kMaxRefIdLength + 1, 'a'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a.b", false},
        {"a b", false},
        {"/etc", false},
        {std::string("a\0b", 3), false},
        {"\xc3\xbc", false},
        {"a%2f", false},
    };
    for (const auto& [refid, safe] : cases) {
        EXPECT_EQ(isSafeRefId(refid), safe) << testing::PrintToString(refid);
    }
}

TEST(IsSafeFileName, AllowsOnePathElementOfValidText) {
    // File names are looser than reference ids: spaces, punctuation, a backslash, non-ASCII text
    // and leading or inner dots all pass. Only empty text, the exact names "." and "..", any
    // forward slash, an embedded NUL, invalid UTF-8 and names over kMaxFileNameLength are refused.
    const std::pair<std::string, bool> cases[] = {
        {"setup.zip", true},
        {"Zelto Setup #1 (x64).zip", true},
        {"Grüße.txt", true},
        {"..hidden", true},
        {"a..b", true},
        {"back\\slash", true},
        {std::string(kMaxFileNameLength, 'n'), true},
        {std::string(kMaxFileNameLength + 1, 'n'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"../etc", false},
        {"a/b", false},
        {"/etc/passwd", false},
        {std::string("a\0b", 3), false},
        {"bad\xff", false},
    };
    for (const auto& [name, safe] : cases) {
        EXPECT_EQ(isSafeFileName(name), safe) << testing::PrintToString(name);
    }
}

TEST(IsAtOrBelow, ComparesWholePathElements) {
    // An unnamed local struct keeps the three columns of each row together without declaring a
    // type outside the test.
    const struct {
        const char* root;
        const char* path;
        bool atOrBelow;
    } cases[] = {
        {"/srv/data", "/srv/data", true},
        {"/srv/data", "/srv/data/SET1/a.zip", true},
        {"/srv/data", "/srv/data-old/SET1", false},  // a shared prefix is not a shared folder
        {"/srv/data", "/srv", false},
        {"/srv/data", "/etc/passwd", false},
        {"/", "/srv", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isAtOrBelow(c.root, c.path), c.atOrBelow) << c.root << " " << c.path;
    }
}

}  // namespace
}  // namespace quorin::service
