#pragma once

// One entry of the service's file-set listing, and the rules its name and URL must follow before
// the client writes or fetches anything for it. The listing comes from the network: every field
// is outside input.

#include <cstdint>
#include <string>

#include "support/json/elements.h"

namespace quorin::common::cloud {

struct ListedFile {
    std::string name;
    std::string url;
    std::int64_t size = 0;  // the listed length
    std::string md5;
    std::string sha256;  // empty when the listing gives none
};

// Reads through the converting access: a missing or mistyped member takes its default, and an
// element that is no object reads as an empty one (the element is changed; it must be the
// caller's copy). The length is truncated toward zero; values no 64-bit count can hold become 0.
ListedFile readListedFile(json::UnknownElement& element);

// Why `name` cannot be a file of the download folder, or empty when it can. A name must stay one
// plain file inside that folder: not empty, not "." or "..", no "/" or "\", not the run lock's
// name (see download_folder.h), and no control character (bytes below 0x20 and 0x7F: a NUL cuts
// the name short, a line feed would forge lines of the log that names it).
std::string unsafeNameReason(const std::string& name);

// `text` fit for one log line: backslash, double quote and the control characters above are
// written as \\, \" and \xNN; every other byte is kept.
std::string escapedForLog(const std::string& text);

// Whether a listed URL stands on its own: it begins with "https://" or "http://", in any case.
// Anything else is a path below the service's base URL.
bool isAbsoluteUrl(const std::string& url);

// `text` with the ASCII letters A-Z in lower case: the form in which hex digests are compared,
// since a listing may give them in upper case.
std::string asciiLowerCase(std::string text);

// Whether `text` is a SHA-256 as a listing gives it: 64 hexadecimal digits, in any case.
bool isSha256Text(const std::string& text);

}  // namespace quorin::common::cloud
