#include "support/background_digest.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/md5_text.h"
#include "tests/support/sha256_text.h"

namespace quorin::common::cloud {
namespace {

// Feeds `data` as a writer does: fills blocks, submits the full ones, finishes with the rest.
// With `sha256`, the answer is "<md5> <sha256>".
std::string digestInBlocks(const std::string& data, std::size_t blockSize, std::size_t blockCount,
                           bool sha256 = false) {
    BackgroundDigest digest(blockSize, blockCount);
    if (sha256) {
        digest.withSha256();
    }
    BackgroundDigest::Block* block = digest.acquire();
    for (const char c : data) {
        block->bytes.push_back(c);
        if (block->bytes.size() == blockSize) {
            digest.submit(block);
            block = digest.acquire();
        }
    }
    const std::string md5 = digest.finish(block);
    return sha256 ? md5 + " " + digest.sha256() : md5;
}

TEST(BackgroundDigestTest, EqualsTheDigestOfTheWholeAtEveryBlockBoundary) {
    constexpr std::size_t kBlock = 64;
    std::string pattern;
    for (int i = 0; i < 1000; ++i) {
        pattern += static_cast<char>((i * 31 + 7) & 0xFF);
    }
    // Empty, within the first block, on and around block edges, and far more blocks than the
    // pool holds (the writer must wait for the digest, in order, without losing a block).
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kBlock - 1, kBlock, kBlock + 1,
                                   3 * kBlock, std::size_t{1000}}) {
        const std::string data = pattern.substr(0, size);
        SCOPED_TRACE(size);
        EXPECT_EQ(digestInBlocks(data, kBlock, 2), test::md5Hex(data));
        EXPECT_EQ(digestInBlocks(data, kBlock, 1), test::md5Hex(data));
        EXPECT_EQ(digestInBlocks(data, kBlock, 2, true),
                  test::md5Hex(data) + " " + test::sha256Hex(data));
    }
}

TEST(BackgroundDigestTest, FinishIsIdempotentAndAnUnfinishedDigestStopsCleanly) {
    BackgroundDigest digest(4, 2);
    BackgroundDigest::Block* block = digest.acquire();
    block->bytes = {'a', 'b', 'c', 'd'};
    digest.submit(block);
    block = digest.acquire();
    block->bytes = {'e'};
    const std::string first = digest.finish(block);
    EXPECT_EQ(first, test::md5Hex("abcde"));
    EXPECT_EQ(digest.finish(nullptr), first);

    // Blocks still queued when the object goes are dropped with it.
    BackgroundDigest abandoned(4, 3);
    for (int i = 0; i < 3; ++i) {
        BackgroundDigest::Block* b = abandoned.acquire();
        b->bytes.assign(4, 'x');
        abandoned.submit(b);
    }
}

}  // namespace
}  // namespace quorin::common::cloud
