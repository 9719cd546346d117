/*
 * Checks the bytes of reference ids and file names without touching the file system. isValidUtf8
 * walks a string one sequence at a time and takes each sequence's length from its lead byte. It
 * checks the second byte against a range chosen by the lead, and every later byte as a plain
 * continuation byte. isSafeFileName adds path-element rules on top, and isAtOrBelow compares paths
 * element by element.
 */
#include "service/names.h"

#include <algorithm>

namespace quorin::service {
namespace {

// Continuation bytes have the bit form 10xxxxxx.
bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The second byte's range rules out overlong forms, surrogates and values above U+10FFFF.
bool secondByteFits(unsigned char lead, unsigned char second) {
    switch (lead) {
        // E0 excludes overlong three-byte forms, ED the surrogates U+D800 to U+DFFF, F0 overlong
        // four-byte forms and F4 anything above U+10FFFF. Any other lead accepts any continuation
        // byte.
        case 0xE0:
            return second >= 0xA0 && second <= 0xBF;
        case 0xED:
            return second >= 0x80 && second <= 0x9F;
        case 0xF0:
            return second >= 0x90 && second <= 0xBF;
        case 0xF4:
            return second >= 0x80 && second <= 0x8F;
        default:
            return isContinuation(second);
    }
}

// Plain ASCII ranges, so any byte of 0x80 or above fails whatever the signedness of char.
bool isRefIdCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

}  // namespace

std::size_t utf8SequenceLength(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    // Leads 0x80 to 0xC1 and 0xF5 to 0xFF all end up here and give 0.
    return lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
}

bool isValidUtf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = utf8SequenceLength(lead);
        // The remaining length is checked before any byte after the lead is read. For example,
        // "\xE2\x82" at the end of the text has length 3 but only 2 bytes left, so it fails.
        if (length == 0 || text.size() - at < length) {
            return false;
        }
        if (length > 1 && !secondByteFits(lead, static_cast<unsigned char>(text[at + 1]))) {
            return false;
        }
        for (std::size_t next = 2; next < length; ++next) {
            if (!isContinuation(static_cast<unsigned char>(text[at + next]))) {
                return false;
            }
        }
        at += length;
    }
    return true;
}

bool isSafeRefId(std::string_view refid) {
    if (refid.empty() || refid.size() > kMaxRefIdLength) {
        return false;
    }
    for (const char c : refid) {
        if (!isRefIdCharacter(c)) {
            return false;
        }
    }
    return true;
}

bool isSafeFileName(std::string_view name) {
    // The length limit counts bytes, not characters.
    if (name.empty() || name.size() > kMaxFileNameLength || name == "." || name == "..") {
        return false;
    }
    // A NUL would cut the name short at any C-string file-system call.
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        return false;
    }
    return isValidUtf8(name);
}

bool isHiddenName(std::string_view name) {
    return name.starts_with('.');
}

bool isAtOrBelow(const std::filesystem::path& root, const std::filesystem::path& path) {
    // mismatch stops at the shorter range, so a path with fewer elements than root never reaches
    // root.end(). Comparing whole elements means "/srv/database" is not below "/srv/data".
    return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

}  // namespace quorin::service
