#pragma once

// Pixels of a screenshot, for tests that check what a window shows by colour rather than by text,
// which would depend on fonts.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace quorin::test {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    bool operator==(const Rgb&) const = default;
    // Whether every channel lies within `tolerance` of `other`'s.
    bool near(const Rgb& other, int tolerance) const;
};

// A rectangle in pixels: a window's place on the screen, or a region of an image.
struct Box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const Box&) const = default;
};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // R, G, B per pixel, row after row from the top left

    // The pixel at column x, row y; throws std::out_of_range outside the image.
    Rgb rgb(int x, int y) const;
    std::size_t countPixels(const std::function<bool(const Rgb&)>& predicate) const;
    // How many pixels lie within `tolerance` (per channel) of `colour`.
    std::size_t countNear(const Rgb& colour, int tolerance = 0) const;
    // The smallest box holding every pixel within `tolerance` of `colour`; empty when none does.
    std::optional<Box> boundingBox(const Rgb& colour, int tolerance = 0) const;
    // The part of the image inside `region`, clipped to the image.
    Image crop(const Box& region) const;
};

// Reads a binary PPM ("P6", maximum value 255) as ImageMagick writes it; throws
// std::runtime_error on anything else.
Image parsePpm(std::string_view bytes);

// Reads a PNG (or any image ImageMagick reads) through ImageMagick's convert.
Image loadImage(const std::filesystem::path& file);

}  // namespace quorin::test
