/*
 * Checks Md5Digest: known MD5 answers for any piece size, an optional SHA-256 computed from the
 * same updates, the rule that results are read only after finalize, and the reports updateFromFile
 * sends while it reads a file. The file cases use Md5FileTest, which digests a file by its UTF-8
 * path. Its monitor answers false, so these cases also show that reading goes on regardless, and
 * monitor_->take() returns the reports collected so far.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/md5_digest.h"
#include "tests/support/md5_file_test.h"
#include "tests/support/recording_monitor.h"

namespace quorin::common::cloud {
namespace {

using test::RecordingMonitor;
using test::Md5FileTest;
using test::Report;
using test::utf8Of;
using Reports = std::vector<Report>;

// Feeds data in pieceSize chunks with a shorter last one: 26 bytes in pieces of 7 go in as 7, 7, 7
// and 5. Empty data makes no update call at all, so only finalize runs.
std::string digestOf(const std::string& data, std::size_t pieceSize) {
    Md5Digest digest(std::make_shared<RecordingMonitor>());
    for (std::size_t at = 0; at < data.size(); at += pieceSize) {
        digest.update(data.data() + at, std::min(pieceSize, data.size() - at));
    }
    digest.finalize();
    return digest.hexDigest();
}

TEST(Md5Digest, KnownAnswersOfRfc1321InAnyPieceSize) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", test::kEmptyMd5},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890"
         "1234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [input, expected] : vectors) {
        // Size 1 feeds byte by byte, 7 never lines up with the 64-byte blocks, 64 matches them,
        // and 1000 passes each input in one call; all must give the same digest.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1000}}) {
            EXPECT_EQ(digestOf(input, piece), expected) << '"' << input << "\" in pieces of " << piece;
        }
    }
}

// FIPS 180-2's examples, plus a million bytes fed in uneven pieces: the SHA-256 comes from the
// same updates as the MD5, which must not change.
TEST(Md5Digest, Sha256OnRequestFromTheSamePass) {
    const std::string million(1'000'000, 'a');
    const std::pair<std::string, std::string> vectors[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [input, expected] : vectors) {
        Md5Digest digest(std::make_shared<RecordingMonitor>());
        digest.withSha256();
        // 4093-byte pieces split the million bytes unevenly: 244 full pieces and a last piece of
        // 1,308 bytes.
        for (std::size_t at = 0; at < input.size(); at += 4093) {
            digest.update(input.data() + at, std::min<std::size_t>(4093, input.size() - at));
        }
        EXPECT_EQ(digest.hexSha256(), "") << "nothing before finalize";
        digest.finalize();
        EXPECT_EQ(digest.hexSha256(), expected) << input.substr(0, 20);
        // The MD5 from the same pass must equal a plain digest of the input, so asking for SHA-256
        // leaves MD5 unchanged.
        EXPECT_EQ(digest.hexDigest(), digestOf(input, 64)) << input.substr(0, 20);
    }
    Md5Digest plain(std::make_shared<RecordingMonitor>());
    // Without withSha256, hexSha256 stays empty even after finalize.
    plain.finalize();
    EXPECT_EQ(plain.hexSha256(), "") << "no SHA-256 unless asked for";
}

TEST(Md5Digest, HexDigestOnlyAfterFinalizeAndFinalizeOnce) {
    Md5Digest digest(std::make_shared<RecordingMonitor>());
    digest.update("abc", 3);
    // Empty before finalize. After it, a second finalize and a later update must leave the
    // finished digest as it was.
    EXPECT_EQ(digest.hexDigest(), "");
    digest.finalize();
    EXPECT_EQ(digest.hexDigest(), "900150983cd24fb0d6963f7d28e17f72");
    digest.finalize();
    digest.update("more", 4);
    EXPECT_EQ(digest.hexDigest(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(Md5FileTest, ReportsStartThenEveryKilobyteAndIgnoresTheAnswer) {
    const auto path = folder_.path() / std::u8string(u8"caf\u00E9 file.bin");
    // 2,500 bytes of varied values, zeros included, with a name holding a non-ASCII character, so
    // the UTF-8 path must reach the file.
    std::string content(2500, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 31 % 251);
    }
    test::writeFile(path, content);
    const std::string text = "md5://" + utf8Of(path);

    EXPECT_EQ(check(path), digestOf(content, content.size()));
    // A start report at 0 of 0, then one per 1024-byte read with the running count and the file's
    // size: 1024, 2048, and 2500 after the last 452 bytes.
    EXPECT_EQ(monitor_->take(),
              (Reports{{Notice, 0, 0, text}, {Notice, 1024, 2500, text}, {Notice, 2048, 2500, text},
                       {Notice, 2500, 2500, text}}));
}

TEST_F(Md5FileTest, FileOfWholeBlocksReportsItsEndTwice) {
    const auto path = folder_ / "even";
    test::writeFile(path, std::string(2048, 'x'));
    const std::string text = "md5://" + utf8Of(path);
    check(path);
    // The read that finds the end gets nothing and still reports.
    EXPECT_EQ(monitor_->take(), (Reports{{Notice, 0, 0, text}, {Notice, 1024, 2048, text},
                                         {Notice, 2048, 2048, text}, {Notice, 2048, 2048, text}}));
}

TEST_F(Md5FileTest, EmptyFileReportsZeroOfZeroAndTheEmptyDigest) {
    const auto path = folder_ / "empty";
    test::writeFile(path, "");
    // An empty file gives the start report and one report from the read that finds nothing, both 0
    // of 0.
    EXPECT_EQ(check(path), test::kEmptyMd5);
    EXPECT_EQ(monitor_->take(), (Reports{{Notice, 0, 0, "md5://" + utf8Of(path)},
                                         {Notice, 0, 0, "md5://" + utf8Of(path)}}));
}

TEST_F(Md5FileTest, MissingFileThrowsAfterTheStartReport) {
    const auto path = folder_ / "missing";
    // A missing file throws filesystem_error, and only the start report was sent before it.
    EXPECT_THROW(check(path), std::filesystem::filesystem_error);
    EXPECT_EQ(monitor_->take(), (Reports{{Notice, 0, 0, "md5://" + utf8Of(path)}}));
}

}  // namespace
}  // namespace quorin::common::cloud
