#include "cloud/url_origin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::common::cloud {
namespace {

TEST(UrlOrigin, SchemeAndHostInLowerCaseWithoutDefaultPortOrUser) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://cdn.example.com/dl/files.sig?refid=T1", "https://cdn.example.com"},
        {"HTTPS://CDN.Example.COM:443/x", "https://cdn.example.com"},
        {"http://host:80", "http://host"},
        {"https://127.0.0.1:8443/", "https://127.0.0.1:8443"},
        {"https://user:secret@host/x", "https://host"},
        {"https://[::1]:443/x", "https://[::1]"},
        {"/dl/files.sig", ""},
        {"ftp://host/x", ""},
        {"https:///x", ""},
    };
    for (const auto& [url, origin] : cases) {
        EXPECT_EQ(urlOrigin(url), origin) << url;
    }
}

TEST(UrlOrigin, TheLastAbsoluteRedirectDecidesWhereATransferEnded) {
    struct Case {
        const char* name;
        std::vector<std::string> redirects;
        const char* origin;
    };
    const Case cases[] = {
        {"none", {}, "https://a.example"},
        {"relative", {"/elsewhere"}, "https://a.example"},
        {"another host", {"https://b.example:8443/x"}, "https://b.example:8443"},
        {"there and back", {"https://b.example/x", "https://A.example/y"}, "https://a.example"},
        {"away, then relative", {"https://b.example/x", "/y"}, "https://b.example"},
        {"scheme-relative", {"//c.example/x"}, "https://c.example"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(finalOrigin("https://a.example/dl/files.sig", c.redirects), c.origin) << c.name;
    }
}

}  // namespace
}  // namespace quorin::common::cloud
