#include "platform/charset.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace quorin::platform {
namespace {

constexpr wchar_t kReplacement = 0xFFFD;

// A set the program converts with: a Windows code page, or ASCII, which is done here because
// Windows' ASCII code page (20127) strips the high bit off bytes that are no ASCII instead of
// refusing them.
struct Charset {
    std::optional<UINT> codePage;  // none: ASCII
};

// "ISO-8859-1", "iso8859_1" and "ISO88591" are one name: letters and digits only, in capitals.
std::string canonicalName(const std::string& name) {
    std::string canonical;
    for (const char c : name) {
        if (c >= 'a' && c <= 'z') {
            canonical.push_back(static_cast<char>(c - 'a' + 'A'));
        } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            canonical.push_back(c);
        }
    }
    return canonical;
}

std::optional<UINT> numberAfter(const std::string& name, std::string_view prefix) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.size() - prefix.size() > 5) {
        return std::nullopt;
    }
    UINT number = 0;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return std::nullopt;
        }
        number = number * 10 + static_cast<UINT>(name[i] - '0');
    }
    return number;
}

struct NamedCodePage {
    std::string_view name;
    UINT codePage;
};

// The names iconv and the C library use for sets Windows has a code page for.
constexpr std::array kNamedCodePages{
    NamedCodePage{"UTF8", CP_UTF8},       NamedCodePage{"EUCJP", 20932},
    NamedCodePage{"SHIFTJIS", 932},       NamedCodePage{"SJIS", 932},
    NamedCodePage{"GBK", 936},            NamedCodePage{"GB2312", 936},
    NamedCodePage{"GB18030", 54936},      NamedCodePage{"BIG5", 950},
    NamedCodePage{"EUCKR", 51949},        NamedCodePage{"KOI8R", 20866},
    NamedCodePage{"KOI8U", 21866},
};

std::optional<UINT> codePageNamed(const std::string& canonical) {
    for (const NamedCodePage& entry : kNamedCodePages) {
        if (entry.name == canonical) {
            return entry.codePage;
        }
    }
    if (const std::optional<UINT> part = numberAfter(canonical, "ISO8859")) {
        return 28590 + *part;
    }
    for (const std::string_view prefix : {"CP", "WINDOWS"}) {
        if (const std::optional<UINT> number = numberAfter(canonical, prefix)) {
            return number;
        }
    }
    return std::nullopt;
}

// Unknown names, and code pages this Windows does not have, are ASCII.
Charset charsetNamed(const std::string& name) {
    const std::optional<UINT> codePage = codePageNamed(canonicalName(name));
    if (!codePage || !::IsValidCodePage(*codePage)) {
        return {};
    }
    return {codePage};
}

// These code pages take no flags and no default character; the run-time fails the call otherwise.
bool takesNoFlags(UINT codePage) {
    return codePage == CP_UTF8 || codePage == CP_UTF7 || codePage == 42 || codePage == 54936 ||
           (codePage >= 50220 && codePage <= 50229) || (codePage >= 57002 && codePage <= 57011);
}

bool isHighSurrogate(wchar_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool isLowSurrogate(wchar_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Appends one character (one or two UTF-16 units) encoded, or "?".
void encodeCharacter(const Charset& charset, std::wstring_view character, std::string& result) {
    if (!charset.codePage) {
        const wchar_t c = character.front();
        result.push_back(character.size() == 1 && c < 0x80 ? static_cast<char>(c) : '?');
        return;
    }
    const UINT codePage = *charset.codePage;
    const bool plain = takesNoFlags(codePage);
    // No best fit: an "e" for an "é" would be a different text, not a missing character.
    const DWORD flags = plain ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    std::array<char, 16> bytes{};
    const int length = ::WideCharToMultiByte(
        codePage, flags, character.data(), static_cast<int>(character.size()), bytes.data(),
        static_cast<int>(bytes.size()), plain ? nullptr : "?", plain ? nullptr : &usedDefault);
    if (length <= 0 || usedDefault) {
        result.push_back('?');
        return;
    }
    result.append(bytes.data(), static_cast<std::size_t>(length));
}

// The wide character starting the text: a surrogate pair, or one unit, a lone surrogate
// included.
std::size_t characterLength(std::wstring_view text) {
    return text.size() >= 2 && isHighSurrogate(text[0]) && isLowSurrogate(text[1]) ? 2 : 1;
}

bool isLoneSurrogate(std::wstring_view character) {
    return character.size() == 1 && (isHighSurrogate(character[0]) || isLowSurrogate(character[0]));
}

// The text decoded, or nothing when one of its bytes is not part of a valid character.
std::optional<std::wstring> decodeStrictly(UINT codePage, std::string_view text) {
    const DWORD flags = takesNoFlags(codePage) && codePage != CP_UTF8 && codePage != 54936
                            ? 0
                            : MB_ERR_INVALID_CHARS;
    const int size = static_cast<int>(text.size());
    const int length = ::MultiByteToWideChar(codePage, flags, text.data(), size, nullptr, 0);
    if (length <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(codePage, flags, text.data(), size, wide.data(), length);
    return wide;
}

std::size_t longestCharacter(UINT codePage) {
    CPINFO info{};
    return ::GetCPInfo(codePage, &info) && info.MaxCharSize > 0 ? info.MaxCharSize : 1;
}

// Byte by byte after the first fault: the shortest run of bytes that decodes is one character;
// a byte that starts none becomes U+FFFD and the next byte is tried.
std::wstring decodeRepairing(UINT codePage, std::string_view text) {
    const std::size_t longest = longestCharacter(codePage);
    std::wstring result;
    while (!text.empty()) {
        std::size_t used = 0;
        for (std::size_t length = 1; length <= std::min(longest, text.size()) && used == 0;
             ++length) {
            if (const std::optional<std::wstring> character =
                    decodeStrictly(codePage, text.substr(0, length))) {
                result += *character;
                used = length;
            }
        }
        if (used == 0) {
            result.push_back(kReplacement);
            used = 1;
        }
        text.remove_prefix(used);
    }
    return result;
}

}  // namespace

std::string userCharset() {
    const UINT codePage = ::GetACP();
    return codePage == CP_UTF8 ? std::string("UTF-8") : "CP" + std::to_string(codePage);
}

std::string encodeWide(std::wstring_view text, const std::string& charset) {
    const Charset target = charsetNamed(charset);
    std::string result;
    result.reserve(text.size());
    // One character at a time, so that each one the set lacks becomes exactly one "?", a
    // character outside the Basic Multilingual Plane too.
    while (!text.empty()) {
        const std::wstring_view character = text.substr(0, characterLength(text));
        if (isLoneSurrogate(character)) {
            result.push_back('?');
        } else {
            encodeCharacter(target, character, result);
        }
        text.remove_prefix(character.size());
    }
    return result;
}

std::wstring decodeNarrow(std::string_view text, const std::string& charset) {
    const Charset source = charsetNamed(charset);
    if (!source.codePage) {
        std::wstring result;
        for (const char c : text) {
            result.push_back(static_cast<unsigned char>(c) < 0x80 ? static_cast<wchar_t>(c)
                                                                   : kReplacement);
        }
        return result;
    }
    if (text.empty()) {
        return {};
    }
    if (std::optional<std::wstring> whole = decodeStrictly(*source.codePage, text)) {
        return std::move(*whole);
    }
    return decodeRepairing(*source.codePage, text);
}

}  // namespace quorin::platform
