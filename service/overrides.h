#pragma once

// Per-name changes to a file set's listing, read from "<data>/<refid>.overrides.json":
//
//     {
//       "setup.zip":  { "url": "https://cdn.example.com/zelto/setup.zip" },
//       "broken.bin": { "md5": "00000000000000000000000000000000", "length": 12 },
//       "remote.zip": { "url": "https://mirror.example.com/remote.zip",
//                       "length": 1048576, "md5": "0123456789abcdef0123456789abcdef" }
//     }
//
// Each member names a file; its object may give "url", "md5", "sha256" and "length" (a
// non-negative integer), each replacing the value the service would list. A file whose "md5" or
// "length" is changed without a "sha256" is listed without one: the file's own SHA-256 would
// contradict the listed content. A name with no file in the set
// adds an entry when all three are given; otherwise it is ignored. Other members are errors, so
// a misspelt key is noticed rather than silently doing nothing. A change of the file makes a
// new listing (service/listing_cache.h).

#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorin::service {

class OverridesError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Override {
    std::optional<std::string> url;
    std::optional<std::string> md5;
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> length;

    bool complete() const { return url && md5 && length; }
};

using Overrides = std::map<std::string, Override>;

// Throws OverridesError naming the problem (`origin` says where the text came from).
Overrides parseOverrides(std::istream& in, const std::string& origin);

// The overrides in `file`; none when it does not exist. Throws OverridesError.
Overrides readOverrides(const std::filesystem::path& file);

}  // namespace quorin::service
