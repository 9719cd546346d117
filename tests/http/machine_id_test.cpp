/*
 * Checks the helpers behind the machine identifier that do not depend on the system: the processor
 * letters, the wrapped Base64 text, the SHA-256 based identifier and the entropy text. Each helper
 * is checked against fixed cases with worked values, and base64Text is also round-tripped through
 * base64Decode over many sizes.
 */
#include "http/machine_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/signing_key.h"
#include "tests/http/machine_id_checks.h"

namespace quorin::common::cloud {
namespace {

using namespace machine_id_detail;

std::vector<unsigned char> bytesOf(const std::string& text) {
    // Copies the characters byte for byte, so embedded NULs in the Base64 cases are kept.
    return {text.begin(), text.end()};
}

TEST(ProcessorLetters, MaskedNibblesFromTheLeastSignificant) {
    // Each nibble, least significant first, becomes 'A' plus its value after masking. 0x000306A9
    // gives the nibbles 9, A, 6, 0, 3, 0, 0, 0; the 9 is cleared to 0, which gives "AKGADAAA". The
    // 0xFFFFFFFF case shows the lowest and highest nibbles cleared and the fourth reduced to 3.
    const std::pair<std::uint32_t, std::string> cases[] = {
        {0x000306A9, "AKGADAAA"},  // stepping 9 cleared
        {0x00000000, "AAAAAAAA"},  // processors without the instruction
        {0xFFFFFFFF, "APPDPPPA"},  // every masked-off bit set
        {0x00A20F12, "ABPACKAA"},  // extended family and model kept
    };
    for (const auto& [signature, letters] : cases) {
        EXPECT_EQ(processorLetters(signature), letters) << std::hex << signature;
    }
}

TEST(ProcessorLetters, ThisProcessorGivesEightLettersFramedByA) {
    const std::string letters = processorLetters(processorSignature());
    ASSERT_EQ(letters.size(), 8u);
    // The first and last letters are 'A' because those nibbles are masked off, as the 0xFFFFFFFF
    // case shows.
    EXPECT_EQ(letters.front(), 'A');
    EXPECT_EQ(letters.back(), 'A');
    EXPECT_TRUE(std::all_of(letters.begin(), letters.end(), [](char c) {
        return c >= 'A' && c <= 'P';
    })) << letters;
}

TEST(Base64Text, PublishedVectorsAndTheWholeAlphabet) {
    // The cases include the standard vectors for each padding length, plus three bytes that give
    // '+' and '/', showing that the standard alphabet is used.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\xBF", 3), "+/+/"},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(base64Text(bytesOf(input)), expected) << '"' << input << '"';
    }
}

TEST(Base64Text, LineFeedAfterEvery72CharactersButNeverAtTheEnd) {
    struct Case {
        std::size_t bytes;
        std::size_t length;
        std::vector<std::size_t> lineFeeds;
        std::string padding;
    };
    // 54 bytes make 18 groups of 4, exactly 72 characters. 55 bytes need 19 groups, 76 characters
    // plus a line feed at 72, with "==" because one byte is left over. 162 bytes give 216
    // characters, with line feeds at 72 and at 72 + 73 = 145.
    const Case cases[] = {
        {54, 72, {}, ""},  // exactly one full line: nothing follows, so no line feed
        {55, 77, {72}, "=="},
        {100, 137, {72}, "=="},  // 134 characters, the padding after them
        {108, 145, {72}, ""},    // 144 characters, the second line ends the text
        {162, 218, {72, 145}, ""},
    };
    for (const Case& c : cases) {
        const std::vector<unsigned char> data(c.bytes, 0x5A);
        const std::string text = base64Text(data);
        EXPECT_EQ(text.size(), c.length) << c.bytes << " bytes";
        std::vector<std::size_t> lineFeeds;
        for (std::size_t at = text.find('\n'); at != std::string::npos;
             at = text.find('\n', at + 1)) {
            lineFeeds.push_back(at);
        }
        EXPECT_EQ(lineFeeds, c.lineFeeds) << c.bytes << " bytes";
        // The text after the last character that is not '=' is the padding.
        EXPECT_EQ(text.substr(text.find_last_not_of('=') + 1), c.padding) << c.bytes << " bytes";
        EXPECT_NE(text.back(), '\n');
    }
}

TEST(Base64Text, RoundTripsThroughTheKeyTextDecoderForManySizes) {
    // A fixed seed makes the random data the same on every run.
    std::mt19937 random(20240607);
    // The step grows with the size (1 + size / 16), so every small size is covered and larger
    // sizes up to 400 are sampled more sparsely.
    for (std::size_t size = 0; size <= 400; size += 1 + size / 16) {
        std::vector<unsigned char> data(size);
        for (auto& byte : data) {
            byte = static_cast<unsigned char>(random());
        }
        const std::string text = base64Text(data);
        // The line feeds are removed first, so base64Decode gets one unbroken run of Base64.
        EXPECT_EQ(base64Decode(test::unwrapped(text)),
                  std::string(data.begin(), data.end()))
            << size << " bytes";
        // Every line but the last is full.
        std::size_t lineStart = 0;
        for (std::size_t at = text.find('\n'); at != std::string::npos;
             at = text.find('\n', at + 1)) {
            EXPECT_EQ(at - lineStart, 72u) << size << " bytes";
            lineStart = at + 1;
        }
        EXPECT_LE(text.size() - lineStart, 72u + 2u) << size << " bytes";
    }
}

TEST(IdentifierOf, FirstSixBytesOfSha256InUpperCaseHex) {
    // The identifier is the first six bytes of the SHA-256 digest as 12 hex digits; the digest of
    // "abc" begins ba7816bf8f01, which upper-cased gives the expected value.
    const std::pair<std::string, std::string> cases[] = {
        {"", test::kEmptyTextIdentifier},
        {"abc", "BA7816BF8F01"},
        {"The quick brown fox jumps over the lazy dog", "D7A8FBB307D7"},
    };
    for (const auto& [text, identifier] : cases) {
        EXPECT_EQ(identifierOf(text), identifier) << '"' << text << '"';
    }
}

TEST(EntropyText, EightyLettersAndDigits) {
    // The entropy text must be 80 characters, each an ASCII letter or digit.
    EXPECT_EQ(kEntropyText.size(), 80u);
    EXPECT_TRUE(std::all_of(kEntropyText.begin(), kEntropyText.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0;
    }));
}

}  // namespace
}  // namespace quorin::common::cloud
