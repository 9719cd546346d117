#pragma once

// Percent-encoding of the URL pieces the service reads and writes: request paths, query
// strings and the file URLs it lists.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorin::service {

// Decodes %XX escapes. With `plusIsBlank` (query strings), '+' stands for a blank. Empty when
// a '%' is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank);

// Escapes every byte except the unreserved ASCII letters, digits and "-._~", so the result is
// one path element whatever `text` holds ("/", "#", "?", blanks, UTF-8). An "h" that starts
// "http" is escaped as well: the downloader treats any URL containing "http" as a full URL,
// so a relative path must never contain it.
std::string encodePathSegment(std::string_view text);

// The name/value pairs of a query string ("a=1&b=2"), decoded. When a name occurs twice the
// first value counts. Empty when an escape is malformed.
std::optional<std::map<std::string, std::string>> parseQuery(std::string_view query);

// A request target in origin form, split at the first '?'.
struct Target {
    std::string_view path;
    std::string_view query;
};
Target splitTarget(std::string_view target);

}  // namespace quorin::service
