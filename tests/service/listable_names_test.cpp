/*
 * Checks unlistableReason, which returns an empty string for a name that may be listed and
 * otherwise one of a few fixed sentences saying why it may not. The table pairs each name with the
 * exact sentence expected.
 */
#include "service/listable_names.h"

#include <gtest/gtest.h>

#include <string>

namespace quorin::service {
namespace {

TEST(UnlistableReason, RefusesWhatTheDownloaderCannotReadBack) {
    // Spaces, '#', quotes, non-ASCII letters, most punctuation and a trailing '.' are accepted.
    // Control bytes, including NUL and 0x7f, a backslash, a lone Latin-1 byte, an overlong form,
    // an encoded surrogate, a cut-short sequence and a leading '.' are refused. An empty name,
    // '.', '..', one holding '/', and one of 256 bytes are not plain names, while 255 bytes still
    // pass. A lone '.' gets the plain-name reason, not the leading-dot one.
    const struct {
        std::string name;
        std::string reason;
    } cases[] = {
        {"setup.zip", ""},
        {"Setup #1 Grüße (x86).zip", ""},
        {"日本語.txt", ""},
        {"program#data#content.zip", ""},
        {"with \"quotes\" and 'apostrophes'", ""},
        {"~$%&+,;=@[]{}", ""},
        {std::string("nul\0byte", 8), "the name holds a control character"},
        {"\x01start", "the name holds a control character"},
        {"tab\tinside", "the name holds a control character"},
        {"end\n", "the name holds a control character"},
        {"unit\x1f", "the name holds a control character"},
        {"delete\x7f", "the name holds a control character"},
        {"back\\slash", "the name holds a backslash"},
        {"\\", "the name holds a backslash"},
        {"latin1 \xe9", "the name is not valid UTF-8 text"},
        {"overlong \xc0\xaf", "the name is not valid UTF-8 text"},
        {"surrogate \xed\xa0\x80", "the name is not valid UTF-8 text"},
        {"cut \xe6\x97", "the name is not valid UTF-8 text"},
        {"", "the name is not a plain file name"},
        {"..", "the name is not a plain file name"},
        {"a/b", "the name is not a plain file name"},
        {std::string(256, 'n'), "the name is not a plain file name"},
        {std::string(255, 'n'), ""},
        {".tmp-setup.zip", "the name begins with '.'"},
        {".", "the name is not a plain file name"},
        {"setup.zip.", ""},
    };
    for (const auto& row : cases) {
        // Each row's name goes into the failure message; the NUL row is built with an explicit
        // length so its tail is kept.
        EXPECT_EQ(unlistableReason(row.name), row.reason) << row.name;
    }
}

}  // namespace
}  // namespace quorin::service
