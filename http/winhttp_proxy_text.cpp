/*
 * Reads WinHTTP's proxy and bypass texts and decides which proxies a URL should go through. words
 * splits both kinds of list. parseWinHttpProxyList turns proxy words into scheme and server pairs,
 * and winHttpProxiesFor picks the group that serves the URL. winHttpBypasses takes the URL's host
 * and port from hostOf and tests each bypass pattern against them. winHttpAnswerProxies combines
 * both checks into either "DIRECT" or the list of proxies.
 */
#include "http/winhttp_proxy_text.h"

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <cctype>

#include "http/proxy_config.h"

namespace quorin::common::cloud {
namespace {

// Both list kinds share these separators, so "a; b" and "a;b" split alike.
constexpr std::string_view kSeparators = "; \t\r\n";

std::vector<std::string_view> words(std::string_view list) {
    std::vector<std::string_view> result;
    std::size_t start = list.find_first_not_of(kSeparators);
    while (start != std::string_view::npos) {
        // The last word has no separator after it, so find_first_of gives npos and min clamps it
        // to the size; "a;;b" yields "a" and "b", never an empty word.
        const std::size_t end = std::min(list.find_first_of(kSeparators, start), list.size());
        result.push_back(list.substr(start, end - start));
        start = list.find_first_not_of(kSeparators, end);
    }
    return result;
}

// Only a letter followed by letters, digits, "+", "-" or "." counts, so text before an "=" that
// could not be a scheme stays part of the server.
bool isSchemeName(std::string_view text) {
    return !text.empty() && std::isalpha(static_cast<unsigned char>(text.front())) &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                      c == '.';
           });
}

std::string lower(std::string_view text) {
    return boost::algorithm::to_lower_copy(std::string(text));
}

// The host (lower case, IPv6 without brackets) and port (the scheme's own when the URL names
// none) of a URL.
struct HostAndPort {
    std::string host;
    std::string port;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port"; a host with several colons and no brackets
// is an IPv6 address without a port.
HostAndPort splitHostPort(std::string_view text) {
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            // An unclosed bracket keeps everything after "[" as the host, with no port.
            return {std::string(text.substr(1)), {}};
        }
        const std::string_view rest = text.substr(close + 1);
        return {std::string(text.substr(1, close - 1)),
                rest.starts_with(':') ? std::string(rest.substr(1)) : std::string()};
    }
    const std::size_t colon = text.find(':');
    // Several colons without brackets mean a bare IPv6 address: "fe80::1" stays whole as the host,
    // while "host:8080" splits into host and port.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
        return {std::string(text), {}};
    }
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::string defaultPort(const std::string& scheme) {
    if (scheme == "http") {
        return "80";
    }
    if (scheme == "https") {
        return "443";
    }
    // Other schemes get no default port, so a bypass pattern with a port matches them only when
    // the URL names that port.
    return scheme == "ftp" ? "21" : "";
}

HostAndPort hostOf(const std::string& url, const std::string& scheme) {
    const std::size_t schemeEnd = url.find("://");
    // Without "://" the authority is read from the very start of the URL.
    const std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string_view authority = std::string_view(url).substr(start, end - start);
    // User info ends at the last "@", so "u:p@ss@host" leaves "host".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    HostAndPort result = splitHostPort(authority);
    // Lower case, like the patterns in bypassEntryMatches, so the comparison ignores case.
    result.host = lower(result.host);
    if (result.port.empty()) {
        result.port = defaultPort(scheme);
    }
    return result;
}

// `pattern` against the whole of `text`, "*" standing for any run of characters.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
    std::size_t p = 0;
    std::size_t t = 0;
    // star holds the position of the last "*" seen and resume the text position it was tried from.
    // On a mismatch the star takes one more character and matching restarts just after it. With
    // "*.b" against "a.b", the star first takes nothing, fails on "a", then takes "a", and ".b"
    // matches the rest.
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left at the end of the pattern match the empty rest, so "abc*" matches "abc".
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

bool bypassEntryMatches(std::string_view entry, const std::string& scheme,
                        const HostAndPort& target) {
    std::string pattern = lower(entry);
    if (pattern == "<local>") {
        return !target.host.empty() && target.host.find_first_of(".:") == std::string::npos;
    }
    if (const std::size_t schemeEnd = pattern.find("://"); schemeEnd != std::string::npos) {
        if (pattern.substr(0, schemeEnd) != scheme) {
            return false;
        }
        pattern.erase(0, schemeEnd + 3);
    }
    const HostAndPort wanted = splitHostPort(pattern);
    // A pattern with no port, or with port "*", allows any port. "*.corp:8080" does not match an
    // https URL that uses the default 443.
    if (!wanted.port.empty() && wanted.port != "*" && wanted.port != target.port) {
        return false;
    }
    return wildcardMatch(wanted.host, target.host);
}

std::string forLibcurl(const WinHttpProxyEntry& entry) {
    // A "socks=" server without its own scheme gets libcurl's socks4 scheme, matching the SOCKS 4
    // that Windows speaks; a server that already names a scheme is passed on as written.
    if (entry.scheme == "socks" && entry.proxy.find("://") == std::string::npos) {
        return "socks4://" + entry.proxy;
    }
    return entry.proxy;
}

}  // namespace

std::vector<WinHttpProxyEntry> parseWinHttpProxyList(std::string_view list) {
    std::vector<WinHttpProxyEntry> entries;
    for (const std::string_view word : words(list)) {
        WinHttpProxyEntry entry;
        const std::size_t equals = word.find('=');
        const std::size_t schemeEnd = word.find("://");
        if (equals != std::string_view::npos && equals < schemeEnd &&
            isSchemeName(word.substr(0, equals))) {
            entry.scheme = lower(word.substr(0, equals));
            entry.proxy = std::string(word.substr(equals + 1));
        } else {
            entry.proxy = std::string(word);
        }
        // A word like "http=" with nothing after the "=" is dropped.
        if (!entry.proxy.empty()) {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

std::vector<std::string> winHttpProxiesFor(const std::string& url, std::string_view list) {
    const std::vector<WinHttpProxyEntry> entries = parseWinHttpProxyList(list);
    const std::string scheme = urlScheme(url);
    // The first group that has any entries wins: the URL's own scheme, then entries for every
    // scheme (empty scheme), then SOCKS. Entries from later groups are never mixed in.
    for (const std::string& wanted : {scheme, std::string(), std::string("socks")}) {
        std::vector<std::string> proxies;
        for (const WinHttpProxyEntry& entry : entries) {
            if (entry.scheme == wanted) {
                proxies.push_back(forLibcurl(entry));
            }
        }
        if (!proxies.empty()) {
            return proxies;
        }
    }
    return {};
}

bool winHttpBypasses(const std::string& url, std::string_view bypassList) {
    const std::string scheme = urlScheme(url);
    const HostAndPort target = hostOf(url, scheme);
    const std::vector<std::string_view> entries = words(bypassList);
    // One matching pattern is enough to bypass the proxy.
    return std::any_of(entries.begin(), entries.end(), [&](std::string_view entry) {
        return bypassEntryMatches(entry, scheme, target);
    });
}

std::vector<std::string> winHttpAnswerProxies(const std::string& url, bool namedProxy,
                                              std::string_view proxyList,
                                              std::string_view bypassList) {
    // namedProxy false means no proxy, whatever the lists hold.
    if (!namedProxy || winHttpBypasses(url, bypassList)) {
        return {"DIRECT"};
    }
    std::vector<std::string> proxies = winHttpProxiesFor(url, proxyList);
    if (proxies.empty()) {
        // No entry serves this URL's scheme, so the answer is "DIRECT" rather than an empty list.
        return {"DIRECT"};
    }
    return proxies;
}

}  // namespace quorin::common::cloud
