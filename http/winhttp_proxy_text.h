#pragma once

// The texts WinHTTP describes proxies with, read for proxy discovery. Plain text work that every
// system builds and tests; only the calls that fetch the texts are Windows's.
//
// A proxy list (the Internet Options' proxy, the answer of WinHttpGetProxyForUrl) holds entries
// separated by semicolons or white space, each "[<scheme>=][<scheme>://]<server>[:<port>]":
//   - "http=a:80;https=b:443": an entry with "<scheme>=" serves only URLs of that scheme;
//   - "socks=c:1080": the SOCKS proxy of the Internet Options, which Windows speaks as SOCKS 4;
//   - "a:80": an entry without one serves every scheme;
//   - "DIRECT": no proxy (a script's answer may hold it).
//
// A bypass list holds host patterns separated by semicolons or white space, compared without
// regard to case: "*" stands for any run of characters, "<local>" for every host name without a
// period; a pattern may begin with "<scheme>://" and end with ":<port>", and then applies only to
// URLs of that scheme or port.

#include <string>
#include <string_view>
#include <vector>

namespace quorin::common::cloud {

struct WinHttpProxyEntry {
    std::string scheme;  // before "=", in lower case; empty: for every scheme
    std::string proxy;   // after it, as written

    bool operator==(const WinHttpProxyEntry&) const = default;
};

// The entries of a proxy list in their order; empty entries are dropped.
std::vector<WinHttpProxyEntry> parseWinHttpProxyList(std::string_view list);

// The proxies of `list` for a request to `url`, in the list's order and in the form libcurl takes
// them: the entries for the URL's scheme; when there are none, those for every scheme; when there
// are none either, the SOCKS entries as "socks4://server:port". Empty: no proxy serves the URL.
std::vector<std::string> winHttpProxiesFor(const std::string& url, std::string_view list);

// Whether the bypass list names the host of `url`.
bool winHttpBypasses(const std::string& url, std::string_view bypassList);

// What a WinHTTP answer means for `url`, in the form of ProxyResolution::proxies: "DIRECT" alone
// for no proxy (`namedProxy` false, the bypass list naming the host, or no entry serving the URL),
// else winHttpProxiesFor.
std::vector<std::string> winHttpAnswerProxies(const std::string& url, bool namedProxy,
                                              std::string_view proxyList,
                                              std::string_view bypassList);

}  // namespace quorin::common::cloud
