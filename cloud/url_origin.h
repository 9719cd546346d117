#pragma once

// The origin of a URL ("https://host:port") and where a transfer ended up after its redirects,
// for texts that must say which host answered.

#include <string>
#include <string_view>
#include <vector>

namespace quorin::common::cloud {

// "scheme://host[:port]" of an absolute HTTP or HTTPS URL, scheme and host in lower case,
// without user information and without the scheme's default port; empty for anything else.
std::string urlOrigin(std::string_view url);

// The origin a transfer that began at `start` (an absolute URL) reached after following the
// Location values `redirects` in order: a relative one stays on the host it came from.
std::string finalOrigin(std::string_view start, const std::vector<std::string>& redirects);

}  // namespace quorin::common::cloud
