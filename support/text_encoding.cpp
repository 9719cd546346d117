/*
 * Converts text between UTF-8, wide strings and the user's narrow character set. Each entry point
 * first cuts its input at the first NUL through upToNul. The UTF conversions then decode one code
 * point at a time with Boost.Locale and put U+FFFD for each bad sequence, while the ANSI
 * conversions pass the cut text to the platform charset functions, and utf8ToAnsi goes through the
 * wide form.
 */
#include "support/text_encoding.h"

#include <boost/locale/utf.hpp>
#include <string_view>

#include "platform/charset.h"

namespace quorin::common::cloud {
namespace {

namespace utf = boost::locale::utf;

constexpr char32_t kReplacement = 0xFFFD;

template <typename Char>
std::basic_string_view<Char> upToNul(const std::basic_string<Char>& text) {
    const std::basic_string_view<Char> view(text);
    // find answers npos when there is no NUL, and substr then keeps the whole text; "ab\0c" gives
    // "ab".
    return view.substr(0, view.find(Char{}));
}

// Values above U+10FFFF and the surrogates U+D800 to U+DFFF are never encoded to UTF-8, whatever
// the decoder answered.
bool isValidCodePoint(std::uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

std::wstring utf8ToWide(std::string text) {
    const std::string_view source = upToNul(text);
    std::wstring result;
    // Each input byte yields at most one wide unit (a four-byte sequence gives two units only on
    // 16-bit wchar_t), so this bounds the size.
    result.reserve(source.size());
    auto position = source.begin();
    while (position != source.end()) {
        const auto start = position;
        const utf::code_point c = utf::utf_traits<char>::decode(position, source.end());
        if (c == utf::illegal || c == utf::incomplete) {
            // Replace the first byte only and resynchronise on the next one, so one stray byte
            // never swallows the valid character after it.
            result.push_back(static_cast<wchar_t>(kReplacement));
            position = start + 1;
        } else {
            // A surrogate pair where wchar_t has 16 bits (Windows), one unit where it has 32.
            utf::utf_traits<wchar_t>::encode(c, std::back_inserter(result));
        }
    }
    return result;
}

std::string wideToUtf8(std::wstring text) {
    const std::wstring_view source = upToNul(text);
    std::string result;
    result.reserve(source.size());
    auto out = std::back_inserter(result);
    auto position = source.begin();
    while (position != source.end()) {
        const auto start = position;
        const utf::code_point c = utf::utf_traits<wchar_t>::decode(position, source.end());
        if (c == utf::illegal || c == utf::incomplete || !isValidCodePoint(c)) {
            out = utf::utf_traits<char>::encode(kReplacement, out);
            position = start + 1;  // a lone surrogate costs only itself
        } else {
            out = utf::utf_traits<char>::encode(c, out);
        }
    }
    return result;
}

std::string wideToAnsi(std::wstring text) {
    return platform::encodeWide(upToNul(text), platform::userCharset());
}

std::string utf8ToAnsi(std::string text) { return wideToAnsi(utf8ToWide(std::move(text))); }

std::wstring ansiToWide(std::string text) {
    return platform::decodeNarrow(upToNul(text), platform::userCharset());
}

}  // namespace quorin::common::cloud
