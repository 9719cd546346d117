/*
 * Loads a picture by having ImageMagick's convert write it as an 8-bit binary PPM to standard
 * output, then parses that with PpmHeader into an Image. The pixel bytes land in Image::pixels as
 * interleaved R, G, B. Every Image method indexes that buffer as (y * width + x) * 3, so it must
 * hold width * height * 3 bytes.
 */
#include "tests/test_util/image.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/test_util/run_program.h"

namespace quorin::test {
namespace {

// ImageMagick's own convert; an earlier one on PATH may be a stand-in that rewrites pictures.
const std::filesystem::path kConvert = "/usr/bin/convert";

// Reads the header fields of a PPM: whitespace-separated decimal numbers, with comments from '#'
// to the end of the line between them.
class PpmHeader {
public:
    // Keeps only a view: the bytes must outlive the header reader.
    explicit PpmHeader(std::string_view bytes) : bytes_(bytes) {}

    // Reads one run of digits after skipping space and comments, leaving pos_ on the next byte;
    // for "4 3\n255\n" three calls give 4, 3 and 255. Values above 1,000,000 throw, keeping width
    // * height * 3 small.
    std::size_t number() {
        skipSpaceAndComments();
        std::size_t value = 0;
        const std::size_t start = pos_;
        while (pos_ < bytes_.size() && bytes_[pos_] >= '0' && bytes_[pos_] <= '9') {
            value = value * 10 + static_cast<std::size_t>(bytes_[pos_++] - '0');
            if (value > 1'000'000) {
                throw std::runtime_error("PPM: number out of range");
            }
        }
        // No digit at all, as for the "x" in "4 x" or at the end of the bytes.
        if (pos_ == start) {
            throw std::runtime_error("PPM: expected a number");
        }
        return value;
    }
    // Where the pixels start: after the one whitespace character that ends the header.
    std::size_t pixelStart() const { return pos_ + 1; }

private:
    void skipSpaceAndComments() {
        while (pos_ < bytes_.size()) {
            const char c = bytes_[pos_];
            if (c == '#') {
                while (pos_ < bytes_.size() && bytes_[pos_] != '\n') {
                    ++pos_;
                }
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos_;
            } else {
                return;
            }
        }
    }

    std::string_view bytes_;
    std::size_t pos_ = 2;  // after "P6"
};

}  // namespace

bool Rgb::near(const Rgb& other, int tolerance) const {
    // Channels are promoted to int before subtracting, so a difference can be negative; for (0xf0,
    // 0x08, 0) against (255, 0, 0) the gaps are 15, 8 and 0.
    return std::abs(r - other.r) <= tolerance && std::abs(g - other.g) <= tolerance &&
           std::abs(b - other.b) <= tolerance;
}

Rgb Image::rgb(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) {
        throw std::out_of_range("pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                ") outside a " + std::to_string(width) + "x" +
                                std::to_string(height) + " image");
    }
    // Row-major offset: pixel (3, 0) of a 4-wide image starts at byte 9.
    const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(x)) *
                           3;
    return {pixels[at], pixels[at + 1], pixels[at + 2]};
}

std::size_t Image::countPixels(const std::function<bool(const Rgb&)>& predicate) const {
    std::size_t count = 0;
    // The test at + 2 < size leaves out any trailing bytes too few for a whole pixel.
    for (std::size_t at = 0; at + 2 < pixels.size(); at += 3) {
        if (predicate({pixels[at], pixels[at + 1], pixels[at + 2]})) {
            ++count;
        }
    }
    return count;
}

std::size_t Image::countNear(const Rgb& colour, int tolerance) const {
    return countPixels([&](const Rgb& pixel) { return pixel.near(colour, tolerance); });
}

std::optional<Box> Image::boundingBox(const Rgb& colour, int tolerance) const {
    // Bounds start past every real pixel, so the first match sets all four; right still at -1
    // means none matched.
    int left = width;
    int top = height;
    int right = -1;
    int bottom = -1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (rgb(x, y).near(colour, tolerance)) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0) {
        return std::nullopt;
    }
    // Both ends are inclusive: columns 1 to 2 give a width of 2.
    return Box{left, top, right - left + 1, bottom - top + 1};
}

Image Image::crop(const Box& region) const {
    // Clamping the far edges to at least the near ones keeps the size non-negative: {2, -5, 10, 6}
    // on a 4x3 image gives left 2, top 0, right 4, bottom 1, a 2x1 part, and {5, 5, 2, 2} gives
    // 0x0.
    const int left = std::clamp(region.x, 0, width);
    const int top = std::clamp(region.y, 0, height);
    const int right = std::clamp(region.x + region.width, left, width);
    const int bottom = std::clamp(region.y + region.height, top, height);
    Image part;
    part.width = right - left;
    part.height = bottom - top;
    part.pixels.reserve(static_cast<std::size_t>(part.width) *
                        static_cast<std::size_t>(part.height) * 3);
    for (int y = top; y < bottom; ++y) {
        const auto rowStart = pixels.begin() + (static_cast<std::ptrdiff_t>(y) * width + left) * 3;
        part.pixels.insert(part.pixels.end(), rowStart, rowStart + part.width * 3);
    }
    return part;
}

Image parsePpm(std::string_view bytes) {
    // Checked here because PpmHeader's cursor starts just after these two bytes.
    if (bytes.substr(0, 2) != "P6") {
        throw std::runtime_error("not a binary PPM");
    }
    PpmHeader header(bytes);
    const std::size_t width = header.number();
    const std::size_t height = header.number();
    if (header.number() != 255) {
        throw std::runtime_error("PPM: only 8 bits per channel are read");
    }
    const std::size_t size = width * height * 3;
    const std::size_t start = header.pixelStart();
    // The first test keeps the subtraction from wrapping; bytes beyond the pixels are allowed.
    if (start > bytes.size() || bytes.size() - start < size) {
        throw std::runtime_error("PPM: pixel data cut short");
    }
    Image image;
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data()) + start;
    image.pixels.assign(data, data + size);
    return image;
}

Image loadImage(const std::filesystem::path& file) {
    const std::filesystem::path whole = std::filesystem::absolute(file);
    // The arguments -depth 8 and "ppm:-" ask for one byte per channel as PPM on standard output,
    // the only form parsePpm reads.
    const ProgramResult converted =
        runProgram(kConvert, {whole.string(), "-depth", "8", "ppm:-"}, whole.parent_path());
    if (converted.exitCode != 0) {
        throw std::runtime_error("convert cannot read " + file.string() + ":\n" +
                                 converted.standardError);
    }
    return parsePpm(converted.standardOutput);
}

}  // namespace quorin::test
