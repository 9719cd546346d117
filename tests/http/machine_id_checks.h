#pragma once

// What the machine identifier's tests on every system look for.

#include <algorithm>
#include <optional>
#include <string>

namespace quorin::test {

// The identifier of the empty stored text, which stands for "could not seal".
inline const std::string kEmptyTextIdentifier = "E3B0C44298FC";

// 12 upper-case hexadecimal digits.
inline bool isIdentifier(const std::string& text) {
    return text.size() == 12 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

// The text with its line feeds taken out: the Base64 that a stored text wraps.
inline std::string unwrapped(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    return text;
}

}  // namespace quorin::test
