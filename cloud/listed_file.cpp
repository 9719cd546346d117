/*
 * Turns one entry of the parsed listing into a ListedFile and supplies the checks that the entry's
 * text must pass: a safe name, an absolute URL, a SHA-256's form, and escaping for log lines.
 * isControlByte serves both the name check and the log escaping, so any byte that a name may not
 * hold is also one that is escaped when a text is logged. asciiLowerCase also backs the case-blind
 * prefix test behind isAbsoluteUrl.
 */
#include "cloud/listed_file.h"

#include <algorithm>
#include <array>

#include "cloud/download_folder.h"

namespace quorin::common::cloud {
namespace {

bool isControlByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

bool startsWithNoCase(const std::string& text, const std::string& lowerPrefix) {
    return text.size() >= lowerPrefix.size() &&
           asciiLowerCase(text.substr(0, lowerPrefix.size())) == lowerPrefix;
}

}  // namespace

ListedFile readListedFile(json::UnknownElement& element) {
    json::Object& object = element;
    const auto text = [&object](const char* member) -> std::string {
        return static_cast<json::String&>(object[member]);
    };
    ListedFile file;
    file.name = text("name");
    file.url = text("url");
    file.md5 = text("md5");
    file.sha256 = text("sha256");
    const double length = static_cast<json::Number&>(object["length"]);
    // The bounds sit just inside the int64 range, so the cast cannot overflow; a NaN fails both
    // comparisons and also becomes 0, while 1048576.7 becomes 1048576.
    file.size = length > -9.2e18 && length < 9.2e18 ? static_cast<std::int64_t>(length) : 0;
    return file;
}

std::string unsafeNameReason(const std::string& name) {
    if (name.empty()) {
        return "the name is empty";
    }
    // Control bytes are tested before the dot and separator rules, so a name that breaks several
    // rules reports the control character.
    if (std::any_of(name.begin(), name.end(), isControlByte)) {
        return "the name holds a control character";
    }
    if (name == "." || name == "..") {
        return "the name stands for a folder";
    }
    if (name.find_first_of("/\\") != std::string::npos) {
        return "the name holds a path separator";
    }
    if (name == kRunLockName) {
        return "the name is that of the download folder's run lock";
    }
    return {};
}

std::string escapedForLog(const std::string& text) {
    static constexpr std::array<char, 16> kHex{'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            escaped += '\\';
            escaped += c;
        } else if (isControlByte(c)) {
            const auto byte = static_cast<unsigned char>(c);
            escaped += "\\x";
            // High half then low half of the byte: 0x0A is written as \x0a, 0x1F as \x1f.
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0x0F];
        } else {
            escaped += c;
        }
    }
    return escaped;
}

bool isAbsoluteUrl(const std::string& url) {
    return startsWithNoCase(url, "https://") || startsWithNoCase(url, "http://");
}

std::string asciiLowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool isSha256Text(const std::string& text) {
    // The length is tested first, so a text of any other length is refused without a scan;
    // upper-case digits pass here.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace quorin::common::cloud
