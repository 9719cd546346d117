#include "http/proxy_config.h"

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "http/winhttp_proxy_text.h"

namespace quorin::common::cloud {
namespace {

const std::string kProxySchema = "org.gnome.system.proxy";

ProxyConfiguration configurationFromVariable(const std::string& value) {
    ProxyConfiguration configuration;
    configuration.origin = ProxySettingsOrigin::Environment;
    if (value.starts_with("pac+")) {
        configuration.scriptUrl = value.substr(4);
    } else if (value == "wpad://") {
        configuration.autoDetect = true;
    } else if (!boost::algorithm::iequals(value, "direct://") &&
               !boost::algorithm::iequals(value, "DIRECT")) {
        configuration.fixedProxy = value;
    }
    return configuration;
}

std::optional<std::string> stringValue(const GSettingsValues& values, const std::string& schema,
                                       const std::string& key) {
    const auto found = values.find({schema, key});
    if (found == values.end()) {
        return std::nullopt;
    }
    return parseGVariantString(found->second);
}

std::optional<long> integerValue(const GSettingsValues& values, const std::string& schema,
                                 const std::string& key) {
    const auto found = values.find({schema, key});
    if (found == values.end()) {
        return std::nullopt;
    }
    const std::string& text = found->second;
    long number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

void appendUtf8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

}  // namespace

EnvironmentLookup processEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    };
}

std::string urlScheme(const std::string& url) {
    const std::size_t end = url.find("://");
    if (end == std::string::npos || end == 0) {
        return "http";
    }
    return boost::algorithm::to_lower_copy(url.substr(0, end));
}

namespace {

// RFC 3986: a letter, then letters, digits, "+", "-" and ".".
bool isScheme(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// Where the user information of `proxy` begins, and where its "@" is; nullopt without "@".
std::optional<std::pair<std::size_t, std::size_t>> userInfoBounds(const std::string& proxy) {
    const std::size_t at = proxy.rfind('@');
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::size_t start = 0;
    if (const std::size_t schemeEnd = proxy.find("://");
        schemeEnd < at && isScheme(std::string_view(proxy).substr(0, schemeEnd))) {
        start = schemeEnd + 3;
    }
    return std::make_pair(start, at);
}

}  // namespace

std::string maskedProxy(const std::string& proxy) {
    const auto bounds = userInfoBounds(proxy);
    if (!bounds) {
        return proxy;
    }
    return proxy.substr(0, bounds->first) + "***" + proxy.substr(bounds->second);
}

ProxyUserInfo splitProxyUserInfo(const std::string& proxy) {
    const auto bounds = userInfoBounds(proxy);
    if (!bounds) {
        return {proxy, {}};
    }
    const auto [start, at] = *bounds;
    return {proxy.substr(0, start) + proxy.substr(at + 1), proxy.substr(start, at - start)};
}

std::string withMaskedProxies(const std::string& text) {
    static constexpr std::string_view kSeparators = " \t\r\n'\"`<>(),;";
    std::string result;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t wordEnd = std::min(text.find_first_of(kSeparators, start), text.size());
        result += maskedProxy(text.substr(start, wordEnd - start));
        const std::size_t nextWord =
            std::min(text.find_first_not_of(kSeparators, wordEnd), text.size());
        result += text.substr(wordEnd, nextWord - wordEnd);
        start = nextWord;
    }
    return result;
}

std::optional<ProxyConfiguration> environmentProxyConfiguration(const std::string& url,
                                                                const EnvironmentLookup& lookup) {
    const std::string scheme = urlScheme(url);
    const std::string names[] = {scheme + "_proxy",
                                 boost::algorithm::to_upper_copy(scheme) + "_PROXY", "all_proxy",
                                 "ALL_PROXY"};
    for (const std::string& name : names) {
        const std::optional<std::string> value = lookup(name);
        if (value && !value->empty()) {
            return configurationFromVariable(*value);
        }
    }
    return std::nullopt;
}

GSettingsValues parseGSettingsListing(const std::string& listing) {
    GSettingsValues values;
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) {
            end = listing.size();
        }
        const std::string line = listing.substr(start, end - start);
        start = end + 1;
        const std::size_t afterSchema = line.find(' ');
        if (afterSchema == std::string::npos || afterSchema == 0) {
            continue;
        }
        const std::size_t afterKey = line.find(' ', afterSchema + 1);
        if (afterKey == std::string::npos || afterKey == afterSchema + 1) {
            continue;
        }
        values[{line.substr(0, afterSchema),
                line.substr(afterSchema + 1, afterKey - afterSchema - 1)}] =
            line.substr(afterKey + 1);
    }
    return values;
}

std::optional<std::string> parseGVariantString(const std::string& text) {
    if (text.size() < 2 || (text.front() != '\'' && text.front() != '"') ||
        text.back() != text.front()) {
        return std::nullopt;
    }
    const char quote = text.front();
    const std::size_t last = text.size() - 1;
    std::string value;
    for (std::size_t i = 1; i < last; ++i) {
        const char c = text[i];
        if (c == quote) {
            return std::nullopt;  // an unescaped quote ends the literal before its end
        }
        if (c != '\\') {
            value += c;
            continue;
        }
        if (++i == last) {
            return std::nullopt;
        }
        const char escaped = text[i];
        const std::size_t digits = escaped == 'u' ? 4 : escaped == 'U' ? 8 : 0;
        if (digits > 0) {
            if (i + digits >= last) {
                return std::nullopt;
            }
            std::uint32_t codePoint = 0;
            const char* first = text.data() + i + 1;
            const auto [end, error] = std::from_chars(first, first + digits, codePoint, 16);
            if (error != std::errc() || end != first + digits || codePoint > 0x10FFFF ||
                (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
                return std::nullopt;
            }
            appendUtf8(value, codePoint);
            i += digits;
            continue;
        }
        // Pairs of escape letter and character; any other escaped character (\\ \' \") stands for
        // itself.
        static constexpr std::string_view kEscapes = "a\ab\bf\fn\nr\rt\tv\v";
        const std::size_t pair = kEscapes.find(escaped);
        value += pair != std::string_view::npos && pair % 2 == 0 ? kEscapes[pair + 1] : escaped;
    }
    return value;
}

std::optional<ProxyConfiguration> desktopProxyConfiguration(const std::string& url,
                                                            const GSettingsValues& values) {
    const std::optional<std::string> mode = stringValue(values, kProxySchema, "mode");
    if (!mode) {
        return std::nullopt;
    }
    ProxyConfiguration configuration;
    configuration.origin = ProxySettingsOrigin::Desktop;
    if (*mode == "auto") {
        configuration.scriptUrl = stringValue(values, kProxySchema, "autoconfig-url").value_or("");
        configuration.autoDetect = configuration.scriptUrl.empty();
    } else if (*mode == "manual") {
        const std::string scheme = urlScheme(url);
        const std::string subSchema =
            kProxySchema + "." + (scheme == "https" || scheme == "ftp" ? scheme : "http");
        const std::string host = stringValue(values, subSchema, "host").value_or("");
        const long port = integerValue(values, subSchema, "port").value_or(0);
        if (!host.empty() && port > 0 && port <= 65535) {
            const bool bareIpv6 = host.find(':') != std::string::npos && host.front() != '[';
            configuration.fixedProxy =
                (bareIpv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
        }
    }
    return configuration;
}

ProxyConfiguration internetOptionsConfiguration(const std::string& url,
                                                const InternetOptionsProxy& options) {
    ProxyConfiguration configuration;
    configuration.origin = ProxySettingsOrigin::Desktop;
    configuration.autoDetect = options.autoDetect;
    configuration.scriptUrl = options.autoConfigUrl;
    if (!winHttpBypasses(url, options.proxyBypass)) {
        const std::vector<std::string> proxies = winHttpProxiesFor(url, options.proxy);
        if (!proxies.empty() && !boost::algorithm::iequals(proxies.front(), "DIRECT")) {
            configuration.fixedProxy = proxies.front();
        }
    }
    return configuration;
}

ProxyConfigReading SystemProxyConfigSource::read(const std::string& url) {
    if (std::optional<ProxyConfiguration> fromEnvironment =
            environmentProxyConfiguration(url, environment_)) {
        ProxyConfigReading reading;
        reading.configuration = std::move(*fromEnvironment);
        return reading;
    }
    return desktop_ ? desktop_(url) : ProxyConfigReading{};
}

}  // namespace quorin::common::cloud
