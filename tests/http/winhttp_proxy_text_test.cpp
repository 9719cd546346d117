/*
 * Checks the text rules for reading WinHTTP-style proxy settings: splitting a proxy list into
 * entries tagged with a scheme, choosing the proxies for a URL, matching a bypass list against a
 * URL, and turning Internet Options settings into a ProxyConfiguration. Each test runs a table of
 * cases through one function and prints the input on failure, so the failing row can be found. The
 * last two tests combine the list and bypass rules, so a change to either shows up there too.
 */
#include "http/winhttp_proxy_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/proxy_config.h"

namespace quorin::common::cloud {
namespace {

using Proxies = std::vector<std::string>;

// From the cases: semicolons, spaces, tabs and line ends all separate entries, and empty ones are
// dropped. A leading "name=" becomes a lowercased scheme. An entry whose "=" sits inside a URL or
// its credentials keeps its whole text and gets no scheme. "http=" with nothing after it is
// dropped, while "=x:1" is kept whole.
TEST(WinHttpProxyList, EntriesWithAndWithoutTheirScheme) {
    struct Case {
        std::string list;
        std::vector<WinHttpProxyEntry> entries;
    };
    const std::vector<Case> cases = {
        {"proxy.example:3128", {{"", "proxy.example:3128"}}},
        {"http=a:80;https=b:443", {{"http", "a:80"}, {"https", "b:443"}}},
        {"HTTP=a:80 ; ;https=http://b:443\tftp=c:21\r\n",
         {{"http", "a:80"}, {"https", "http://b:443"}, {"ftp", "c:21"}}},
        {"http://a:80", {{"", "http://a:80"}}},
        {"http://user:p=ss@a:80", {{"", "http://user:p=ss@a:80"}}},
        {"socks=s:1080 a:1;DIRECT", {{"socks", "s:1080"}, {"", "a:1"}, {"", "DIRECT"}}},
        {"[fd00::1]:3128", {{"", "[fd00::1]:3128"}}},
        {"http=;=x:1", {{"", "=x:1"}}},
        {"", {}},
        {" ;\t; ", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseWinHttpProxyList(c.list), c.entries) << '"' << c.list << '"';
    }
}

TEST(WinHttpProxyList, TheURLsSchemeThenEverySchemeThenSocks) {
    struct Case {
        std::string url;
        std::string list;
        Proxies proxies;
    };
    const std::string perScheme = "http=a:80;https=b:443;https=c:8443;ftp=f:21";
    const std::vector<Case> cases = {
        {"https://files.example/dl", perScheme, {"b:443", "c:8443"}},
        {"http://files.example/dl", perScheme, {"a:80"}},
        {"FTP://files.example/", perScheme, {"f:21"}},
        {"files.example/dl", perScheme, {"a:80"}},  // no scheme: http, as libcurl assumes
        {"https://files.example/", "http=a:80", {}},
        {"https://files.example/", "a:3128", {"a:3128"}},
        {"https://files.example/", "https=b:1;a:3128", {"b:1"}},
        {"https://files.example/", "http=a:80;a:3128", {"a:3128"}},
        {"https://files.example/", "http=a:80;socks=s:1080", {"socks4://s:1080"}},
        {"https://files.example/", "socks=socks5h://s:1080", {"socks5h://s:1080"}},
        {"https://files.example/", "a:3128;DIRECT", {"a:3128", "DIRECT"}},
        {"https://files.example/", "HTTPS=http://user:pw@b:8443", {"http://user:pw@b:8443"}},
        {"https://files.example/", "", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(winHttpProxiesFor(c.url, c.list), c.proxies) << c.url << " with " << c.list;
    }
}

// The cases show these rules. "<local>", in any case, matches only hosts without a dot, so not an
// IPv6 literal. "*" matches any run of characters. Case is ignored. Only the host is compared,
// never the credentials, query or fragment. A scheme in the pattern must match the URL's scheme. A
// port must match, with https's default 443 filled in, and ":*" allows any port. IPv6 hosts match
// with or without brackets.
TEST(WinHttpBypassList, HostPatternsLocalNamesSchemesAndPorts) {
    struct Case {
        std::string bypass;
        std::string url;
        bool bypassed;
    };
    const std::vector<Case> cases = {
        {"<local>", "https://intranet/dl", true},
        {"<LOCAL>", "http://localhost:8080/", true},
        {"<local>", "https://files.example/dl", false},
        {"<local>", "http://[fd00::1]/", false},
        {"*.example.com", "https://files.example.com/dl", true},
        {"*.example.com", "https://FILES.EXAMPLE.COM/dl", true},
        {"*.EXAMPLE.com", "https://files.example.com/", true},
        {"*.example.com", "https://example.com/", false},
        {"*.example.com", "https://files.example.com.evil.example/", false},
        {"10.*", "http://10.1.2.3/", true},
        {"10.*", "http://110.1.2.3/", false},
        {"a*b*c", "http://aXbYbZc/", true},
        {"a*b*c", "http://aXbYcZ/", false},
        {"*", "https://anything.example/", true},
        {"files.example", "https://user:pw@files.example:443/x?y=@z#w", true},
        {"files.example", "https://files.example.org/", false},
        {"files.example", "https://evil.example/?files.example", false},
        {"https://files.example", "https://files.example/", true},
        {"https://files.example", "http://files.example/", false},
        {"files.example:8443", "https://files.example:8443/", true},
        {"files.example:8443", "https://files.example/", false},
        {"files.example:443", "https://files.example/", true},
        {"files.example:80", "https://files.example/", false},
        {"files.example:*", "https://files.example:1234/", true},
        {"[fd00::1]", "http://[fd00::1]:8080/", true},
        {"fd00::1", "http://[FD00::1]/", true},
        {"[fd00::1]:8080", "http://[fd00::1]/", false},
        {"a.example; b.example\t*.c.example", "https://x.c.example/", true},
        {"a.example; b.example\t*.c.example", "https://b.example/", true},
        {"a.example; b.example\t*.c.example", "https://c.example/", false},
        {"", "https://files.example/", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(winHttpBypasses(c.url, c.bypass), c.bypassed) << c.url << " with " << c.bypass;
    }
}

// When nothing is named, the answer is DIRECT whatever the list holds. It is also DIRECT when the
// list yields no proxy for the URL, or when the bypass list matches the host.
TEST(WinHttpAnswer, DirectUnlessANamedProxyServesTheURL) {
    struct Case {
        const char* name;
        bool named;
        std::string list;
        std::string bypass;
        Proxies proxies;
    };
    const std::vector<Case> cases = {
        {"no proxy", false, "a:3128", "", {"DIRECT"}},
        {"named proxies in order", true, "a:3128; b:8080", "", {"a:3128", "b:8080"}},
        {"the URL's scheme", true, "http=a:80;https=b:443", "", {"b:443"}},
        {"no entry for the scheme", true, "http=a:80", "", {"DIRECT"}},
        {"an empty list", true, "", "", {"DIRECT"}},
        {"bypassed", true, "a:3128", "<local>;*.example", {"DIRECT"}},
        {"not bypassed", true, "a:3128", "<local>;*.other", {"a:3128"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(winHttpAnswerProxies("https://files.example/dl", c.named, c.list, c.bypass),
                  c.proxies)
            << c.name;
    }
}

// Auto-detection and the script address are passed through unchanged. The fixed proxy is cut down
// to the first proxy the list gives for the URL. It is left empty when the scheme has no entry,
// when the bypass list matches the host, or when DIRECT comes first. The bypass list itself is not
// part of the result.
TEST(InternetOptionsConfiguration, ScriptAndDetectionAsTheyAreTheFixedProxyForTheURL) {
    // Every expected configuration is tagged with the Desktop origin, so this helper supplies only
    // the three values that differ.
    const auto desktop = [](bool autoDetect, std::string script, std::string fixed) {
        return ProxyConfiguration{autoDetect, std::move(script), std::move(fixed),
                                  ProxySettingsOrigin::Desktop};
    };
    const std::string url = "https://files.example/dl?refid=7";
    struct Case {
        const char* name;
        InternetOptionsProxy options;
        ProxyConfiguration expected;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, desktop(false, "", "")},
        {"auto-detection", {true, "", "", ""}, desktop(true, "", "")},
        {"everything",
         {true, "http://pac.example/p.pac", "proxy.example:3128", "<local>"},
         desktop(true, "http://pac.example/p.pac", "proxy.example:3128")},
        {"the proxy of the URL's scheme",
         {false, "", "http=a:80;https=b:443", ""},
         desktop(false, "", "b:443")},
        {"the first of several", {false, "", "a:1 b:2", ""}, desktop(false, "", "a:1")},
        {"no proxy for the URL's scheme", {false, "", "ftp=f:21", ""}, desktop(false, "", "")},
        {"bypassed host: no fixed proxy, the script stays",
         {false, "http://pac.example/p.pac", "a:80", "*.example"},
         desktop(false, "http://pac.example/p.pac", "")},
        {"DIRECT first", {false, "", "DIRECT;a:80", ""}, desktop(false, "", "")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(internetOptionsConfiguration(url, c.options), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace quorin::common::cloud
