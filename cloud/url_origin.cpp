/*
 * Reduces an HTTP or HTTPS URL to its lower-cased scheme and host, and follows a chain of redirect
 * Location values to the origin where a transfer ended. finalOrigin feeds each step back through
 * urlOrigin.
 */
#include "cloud/url_origin.h"

#include "cloud/listed_file.h"

namespace quorin::common::cloud {

std::string urlOrigin(std::string_view url) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) {
        return {};
    }
    const std::string scheme = asciiLowerCase(std::string(url.substr(0, schemeEnd)));
    if (scheme != "https" && scheme != "http") {
        return {};
    }
    std::string_view authority = url.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string host = asciiLowerCase(std::string(authority));
    const std::string defaultPort = scheme == "https" ? ":443" : ":80";
    if (host.ends_with(defaultPort)) {
        host.resize(host.size() - defaultPort.size());
    }
    return host.empty() ? std::string() : scheme + "://" + host;
}

std::string finalOrigin(std::string_view start, const std::vector<std::string>& redirects) {
    std::string origin = urlOrigin(start);
    for (const std::string& location : redirects) {
        if (location.starts_with("//")) {
            // Scheme-relative: another host under the same scheme.
            origin = urlOrigin(origin.substr(0, origin.find("://") + 1) + location);
        } else if (const std::string absolute = urlOrigin(location); !absolute.empty()) {
            // A Location without its own http(s) origin, such as "/path", leaves the current
            // origin unchanged.
            origin = absolute;
        }
    }
    return origin;
}

}  // namespace quorin::common::cloud
