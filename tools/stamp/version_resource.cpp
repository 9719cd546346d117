/*
 * Validates a maker's name and writes it into a Windows program's UTF-16 version-resource field.
 * checkMakerName decodes UTF-8 strictly into code points, refuses control characters and counts
 * UTF-16 units against the field width. stampMakerName then finds the field as the marker plus
 * fill in little-endian UTF-16 and overwrites marker and fill together, padding with NULs.
 */
#include "tools/stamp/version_resource.h"

#include <optional>
#include <stdexcept>
#include <string_view>

#include "tools/stamp/usage_error.h"

namespace quorin::stamp {
namespace {

constexpr std::string_view kMarker = QUORIN_MAKER_NAME_MARKER;
constexpr std::size_t kWidth = QUORIN_MAKER_NAME_WIDTH;
constexpr char kFill = '_';

// The code points of `text`, or nullopt when it is no valid UTF-8 (overlong forms, surrogates
// and values past U+10FFFF included).
std::optional<std::u32string> codePoints(std::string_view text) {
    std::u32string points;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx
        // 3, 11110xxx 4; a stray continuation byte or a lead of 0xF8 and above gives 0 and fails.
        const std::size_t length = lead < 0x80 ? 1 : lead >> 5 == 0x6 ? 2 : lead >> 4 == 0xE ? 3
                                                 : lead >> 3 == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) {
            return std::nullopt;
        }
        // 0x7F >> length keeps the lead's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
        auto point = static_cast<char32_t>(length == 1 ? lead : lead & (0x7F >> length));
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next >> 6 != 0x2) {
                return std::nullopt;
            }
            point = point << 6 | static_cast<char32_t>(next & 0x3F);
        }
        // The smallest code point for each length: 0xC0 0x80 decodes to 0, below 0x80, and is
        // refused as overlong.
        constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return std::nullopt;
        }
        points.push_back(point);
        i += length;
    }
    return points;
}

std::u16string utf16Of(const std::u32string& points) {
    std::u16string units;
    for (const char32_t point : points) {
        if (point < 0x10000) {
            units.push_back(static_cast<char16_t>(point));
        } else {
            // A point past U+FFFF becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
            // giving 0xD83D and 0xDE00.
            units.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
        }
    }
    return units;
}

// Little-endian bytes, as the resource holds its texts.
std::string bytesOf(const std::u16string& units) {
    std::string bytes;
    for (const char16_t unit : units) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

std::u16string fieldText() {
    // Widens each marker byte to one UTF-16 unit, which matches the resource's text only for an
    // ASCII marker.
    std::u16string text(kMarker.begin(), kMarker.end());
    text.append(kWidth, kFill);
    return text;
}

}  // namespace

void checkMakerName(const std::string& name) {
    const std::optional<std::u32string> points = codePoints(name);
    if (!points || points->empty()) {
        throw UsageError("maker-name must be UTF-8 text");
    }
    for (const char32_t point : *points) {
        // Refuses the C0 controls below U+0020, and DEL together with the C1 range up to U+009F.
        if (point < 0x20 || (point >= 0x7F && point < 0xA0)) {
            throw UsageError("maker-name must not hold control characters");
        }
    }
    // Counts UTF-16 units, as the field holds them: a character past U+FFFF takes two.
    const std::size_t units = utf16Of(*points).size();
    if (units > kWidth) {
        throw UsageError("maker-name is " + std::to_string(units) +
                         " UTF-16 units long; its field holds " + std::to_string(kWidth));
    }
}

void stampMakerName(std::string& program, const std::string& name) {
    const std::string field = bytesOf(fieldText());
    const std::size_t at = program.find(field);
    if (at == std::string::npos) {
        throw std::runtime_error("no maker-name field found: is the input a Quorin downloader for "
                                 "Windows?");
    }
    if (program.find(field, at + 1) != std::string::npos) {
        throw std::runtime_error("the maker-name field occurs twice; refusing to guess");
    }
    // Dereferences without a check, so name must already have passed checkMakerName.
    std::u16string value = utf16Of(*codePoints(name));
    // Pads to the length of marker plus fill, so the marker is overwritten too and the program's
    // size does not change.
    value.resize(fieldText().size(), u'\0');
    program.replace(at, field.size(), bytesOf(value));
}

}  // namespace quorin::stamp
