/*
 * Checks parsePpm and the Image queries against a hand-made 4x3 picture, cropping with regions
 * that stick out of it, and the rejection of inputs that are not a whole 8-bit P6 file.
 */
#include "tests/test_util/image.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace quorin::test {
namespace {

// A 4x3 picture, white but for a red 2x2 square at (1, 1) and one blue pixel at (3, 0), written
// as ImageMagick may: with a comment and a line feed between the fields.
std::string samplePpm() {
    std::string ppm = "P6\n# made by hand\n4 3\n255\n";
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) {
            if (x == 3 && y == 0) {
                // Built with a length because the embedded zero bytes would end a plain literal
                // early.
                ppm += std::string("\x00\x00\xff", 3);
            } else if (x >= 1 && x <= 2 && y >= 1) {
                ppm += std::string("\xf0\x08\x00", 3);  // red, not quite pure
            } else {
                ppm += "\xff\xff\xff";
            }
        }
    }
    return ppm;
}

TEST(Image, ParsesAPpmAndFindsPixelsByColour) {
    const Image image = parsePpm(samplePpm());
    ASSERT_EQ(image.width, 4);
    ASSERT_EQ(image.height, 3);
    EXPECT_EQ(image.rgb(3, 0), (Rgb{0, 0, 255}));
    EXPECT_EQ(image.rgb(2, 2), (Rgb{0xf0, 0x08, 0x00}));
    EXPECT_EQ(image.rgb(0, 2), (Rgb{255, 255, 255}));
    EXPECT_THROW(image.rgb(4, 0), std::out_of_range);
    EXPECT_THROW(image.rgb(0, -1), std::out_of_range);

    const Rgb red{255, 0, 0};
    EXPECT_EQ(image.countNear(red), 0u) << "exact by default";
    // The red square differs from pure red by 15, 8 and 0, so tolerance 15 takes in all four
    // pixels.
    EXPECT_EQ(image.countNear(red, 15), 4u);
    // Twelve pixels less four red and one blue.
    EXPECT_EQ(image.countNear({255, 255, 255}), 7u);
    EXPECT_EQ(image.countPixels([](const Rgb& pixel) { return pixel.b > pixel.r; }), 1u);
    EXPECT_EQ(image.boundingBox(red, 15), (Box{1, 1, 2, 2}));
    EXPECT_EQ(image.boundingBox({0, 0, 255}), (Box{3, 0, 1, 1}));
    EXPECT_EQ(image.boundingBox({255, 255, 255}), (Box{0, 0, 4, 3}));
    // No pixel has both red and blue within 100 of 0 and green within 100 of 255.
    EXPECT_FALSE(image.boundingBox({0, 255, 0}, 100));
}

TEST(Image, CropTakesTheRegionClippedToTheImage) {
    const Image image = parsePpm(samplePpm());
    const Image square = image.crop({1, 1, 2, 2});
    EXPECT_EQ(square.width, 2);
    EXPECT_EQ(square.height, 2);
    EXPECT_EQ(square.countNear({0xf0, 0x08, 0x00}), 4u);

    const Image corner = image.crop({2, -5, 10, 6});  // clipped to columns 2..3, row 0
    EXPECT_EQ(corner.width, 2);
    EXPECT_EQ(corner.height, 1);
    EXPECT_EQ(corner.rgb(0, 0), (Rgb{255, 255, 255}));
    EXPECT_EQ(corner.rgb(1, 0), (Rgb{0, 0, 255}));
    // A region wholly past the bottom right clamps to nothing.
    EXPECT_EQ(image.crop({5, 5, 2, 2}).pixels.size(), 0u);
}

TEST(Image, RefusesWhatIsNotAWholeEightBitPpm) {
    const std::string good = samplePpm();
    // In turn: the ASCII P3 kind, a 16-bit maximum, one pixel byte short, a letter for the height,
    // and the magic alone with no header numbers.
    for (const std::string& bad :
         {std::string("P3\n4 3\n255\n"), std::string("P6\n4 3\n65535\n") + good.substr(24),
          good.substr(0, good.size() - 1), std::string("P6\n4 x\n255\n"), std::string("P6")}) {
        EXPECT_THROW(parsePpm(bad), std::runtime_error) << bad.substr(0, 12);
    }
}

}  // namespace
}  // namespace quorin::test
