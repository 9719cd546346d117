#include "platform/charset.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorin::platform {
namespace {

constexpr const char* kAscii = "ANSI_X3.4-1968";

class LocaleHandle {
public:
    LocaleHandle() : locale_(newlocale(LC_CTYPE_MASK, "", nullptr)) {}
    ~LocaleHandle() {
        if (locale_ != nullptr) {
            freelocale(locale_);
        }
    }
    LocaleHandle(const LocaleHandle&) = delete;
    LocaleHandle& operator=(const LocaleHandle&) = delete;
    locale_t get() const { return locale_; }

private:
    locale_t locale_;
};

class Converter {
public:
    // An unknown `to` or `from` set is replaced by ASCII.
    Converter(const char* to, const char* from) : handle_(iconv_open(to, from)) {
        if (handle_ == invalidHandle()) {
            handle_ = std::string_view(to) == "WCHAR_T" ? iconv_open(to, kAscii)
                                                        : iconv_open(kAscii, from);
        }
    }
    ~Converter() {
        if (valid()) {
            iconv_close(handle_);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool valid() const { return handle_ != invalidHandle(); }
    iconv_t get() const { return handle_; }

private:
    static iconv_t invalidHandle() { return reinterpret_cast<iconv_t>(-1); }
    iconv_t handle_;
};

std::string encodeAsciiOnly(std::wstring_view text) {
    std::string result;
    result.reserve(text.size());
    for (const wchar_t c : text) {
        result.push_back(c >= 0 && c < 0x80 ? static_cast<char>(c) : '?');
    }
    return result;
}

bool isValidCodePoint(wchar_t c) {
    const auto value = static_cast<std::uint32_t>(c);
    return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
}

// Appends `run` encoded; characters the set lacks become "?".
void convertRun(const Converter& converter, std::wstring_view run, std::string& result) {
    std::vector<char> chunk(256);
    // iconv's interface is not const-correct; it only reads through the input pointer.
    char* input = const_cast<char*>(reinterpret_cast<const char*>(run.data()));
    std::size_t inputLeft = run.size() * sizeof(wchar_t);
    while (inputLeft > 0) {
        char* output = chunk.data();
        std::size_t outputLeft = chunk.size();
        const std::size_t status = iconv(converter.get(), &input, &inputLeft, &output, &outputLeft);
        result.append(chunk.data(), chunk.size() - outputLeft);
        if (status != static_cast<std::size_t>(-1) || errno == E2BIG) {
            continue;
        }
        // EILSEQ: the set has no such character. Substitute and step over it.
        result.push_back('?');
        input += sizeof(wchar_t);
        inputLeft -= sizeof(wchar_t);
    }
}

// Returns a stateful encoding to its initial shift state.
void flush(const Converter& converter, std::string& result) {
    char buffer[64];
    char* output = buffer;
    std::size_t outputLeft = sizeof buffer;
    if (iconv(converter.get(), nullptr, nullptr, &output, &outputLeft) !=
        static_cast<std::size_t>(-1)) {
        result.append(buffer, sizeof buffer - outputLeft);
    }
}

}  // namespace

std::string userCharset() {
    const LocaleHandle locale;
    if (locale.get() == nullptr) {
        return kAscii;
    }
    const char* codeset = nl_langinfo_l(CODESET, locale.get());
    return codeset != nullptr && *codeset != '\0' ? codeset : kAscii;
}

std::string encodeWide(std::wstring_view text, const std::string& charset) {
    Converter converter(charset.c_str(), "WCHAR_T");
    if (!converter.valid()) {
        return encodeAsciiOnly(text);
    }
    // iconv would encode some invalid code points (above U+10FFFF) instead of refusing them, so
    // they are cut out here and each valid run is converted on its own.
    std::string result;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && isValidCodePoint(text[end])) {
            ++end;
        }
        convertRun(converter, text.substr(start, end - start), result);
        if (end < text.size()) {
            result.push_back('?');
        }
        start = end + 1;
    }
    flush(converter, result);
    return result;
}

std::wstring decodeNarrow(std::string_view text, const std::string& charset) {
    Converter converter("WCHAR_T", charset.c_str());
    std::wstring result;
    if (!converter.valid()) {
        for (const char c : text) {
            result.push_back(static_cast<unsigned char>(c) < 0x80 ? static_cast<wchar_t>(c)
                                                                   : wchar_t{0xFFFD});
        }
        return result;
    }
    std::vector<wchar_t> chunk(256);
    char* input = const_cast<char*>(text.data());
    std::size_t inputLeft = text.size();
    while (inputLeft > 0) {
        char* output = reinterpret_cast<char*>(chunk.data());
        std::size_t outputLeft = chunk.size() * sizeof(wchar_t);
        const std::size_t status = iconv(converter.get(), &input, &inputLeft, &output, &outputLeft);
        result.append(chunk.data(), chunk.size() - outputLeft / sizeof(wchar_t));
        if (status != static_cast<std::size_t>(-1) || errno == E2BIG) {
            continue;
        }
        // EILSEQ or a sequence cut off by the end of the text: replace one byte, go on after it.
        result.push_back(wchar_t{0xFFFD});
        ++input;
        --inputLeft;
    }
    return result;
}

}  // namespace quorin::platform
