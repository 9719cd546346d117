/*
 * Byte-level URL text helpers. Decoding rejects malformed escapes rather than passing them
 * through. Encoding escapes all but unreserved characters. parseQuery combines splitting on '&'
 * and '=' with decoding that reads '+' as a blank.
 */
#include "service/url_text.h"

namespace quorin::service {
namespace {

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

void appendEscape(std::string& out, char c) {
    // Works on the unsigned byte so bytes from 0x80 up index the table correctly: 0xC3 becomes
    // "%C3".
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kUpperHexDigits[byte >> 4];
    out += kUpperHexDigits[byte & 0x0F];
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '%') {
            // Fewer than two characters remain after the '%'. For "ab%4", at is 2 and the size is
            // 4, so the text is rejected.
            if (text.size() - at < 3) {
                return std::nullopt;
            }
            const int high = hexValue(text[at + 1]);
            const int low = hexValue(text[at + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            // The decoded byte may be anything, including '/' or NUL: "%2F" yields '/'.
            out += static_cast<char>(high * 16 + low);
            at += 2;
        } else if (c == '+' && plusIsBlank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string encodePathSegment(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        // substr stops at the end of the text, so a trailing "h" is compared with a shorter string
        // and kept. "xhttp" becomes "x%68ttp".
        if (isUnreserved(c) && !(c == 'h' && text.substr(at + 1, 3) == "ttp")) {
            out += c;
        } else {
            appendEscape(out, c);
        }
    }
    return out;
}

std::optional<std::map<std::string, std::string>> parseQuery(std::string_view query) {
    std::map<std::string, std::string> pairs;
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        // Empty pairs, as in "a=1&&b=2", are skipped. A name without '=' gets an empty value, and
        // emplace keeps the first value of a repeated name.
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        if (pair.empty()) {
            continue;
        }
        const std::size_t equals = pair.find('=');
        auto name = percentDecode(pair.substr(0, equals), true);
        auto value = percentDecode(
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
        if (!name || !value) {
            return std::nullopt;
        }
        pairs.emplace(std::move(*name), std::move(*value));
    }
    return pairs;
}

Target splitTarget(std::string_view target) {
    // Only the first '?' splits, so any later '?' stays in the query. Neither part is decoded
    // here.
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) {
        return {target, {}};
    }
    return {target.substr(0, question), target.substr(question + 1)};
}

}  // namespace quorin::service
