#include "platform/process.h"

#include <string>
#include <utility>
#include <vector>

namespace quorin::platform {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Needs quotes: the C run-time splits at blanks, and only a quoted argument can be empty. Line
// breaks are quoted too, as some programs parse their command line themselves.
bool needsQuotes(std::wstring_view argument) {
    return argument.empty() || argument.find_first_of(L" \t\n\v\"") != std::wstring_view::npos;
}

// Inside quotes, backslashes are literal except in front of a quote, where each pair stands for
// one backslash and an odd one escapes the quote; the closing quote counts as such a quote too.
void appendQuoted(std::wstring_view argument, std::wstring& line) {
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(2 * backslashes + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line.push_back(c);
    }
    line.append(2 * backslashes, L'\\');
    line.push_back(L'"');
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view commandLine) {
    std::vector<std::string> arguments;
    std::string current;
    // Separate from `current` being non-empty: `""` is an argument, although an empty one.
    bool inArgument = false;
    bool quoted = false;
    for (const char c : commandLine) {
        if (c == '"') {
            quoted = !quoted;
            inArgument = true;
        } else if (isBlank(c) && !quoted) {
            if (inArgument) {
                arguments.push_back(std::move(current));
                current.clear();
                inArgument = false;
            }
        } else {
            current.push_back(c);
            inArgument = true;
        }
    }
    if (inArgument) {
        arguments.push_back(std::move(current));
    }
    return arguments;
}

std::wstring joinCommandLine(const std::vector<std::wstring>& argv) {
    std::wstring line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i == 0) {
            // The program's name is read up to the next quote, without escapes.
            line += L'"' + argv[0] + L'"';
            continue;
        }
        line.push_back(L' ');
        if (needsQuotes(argv[i])) {
            appendQuoted(argv[i], line);
        } else {
            line += argv[i];
        }
    }
    return line;
}

bool isWebAddress(std::string_view address) {
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (startsWithIgnoringCase(address, scheme) && address.size() > scheme.size()) {
            return true;
        }
    }
    return false;
}

}  // namespace quorin::platform
