#include "http/proxy_config.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.h"

extern char** environ;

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

using UniqueFd = platform::FileDescriptor;

class SpawnFileActions {
public:
    SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }

    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// A started child that is reaped whatever happens; one still running then is killed first, so
// that no zombie and no orphaned gsettings outlive a discovery run.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }

    // The exit status; -1 when it did not exit normally.
    int wait() {
        int status = 0;
        pid_t done = 0;
        do {
            done = ::waitpid(pid_, &status, 0);
        } while (done < 0 && errno == EINTR);
        pid_ = -1;
        return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_;
};

// Standard output of `arguments` run without a shell; nullopt when it cannot be started, fails or
// overruns `timeLimit`.
std::optional<std::string> runForOutput(std::vector<std::string> arguments,
                                        std::chrono::milliseconds timeLimit) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);

    SpawnFileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ) != 0) {
        return std::nullopt;
    }
    ChildProcess child(pid);
    writeEnd.close();  // so that the child's exit ends the output

    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    std::string output;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd ready{readEnd.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            return std::nullopt;
        }
        const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        output.append(buffer, static_cast<std::size_t>(got));
    }
    if (child.wait() != 0) {
        return std::nullopt;
    }
    return output;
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

GSettingsCommandReader::GSettingsCommandReader(std::string program,
                                               std::chrono::milliseconds timeLimit)
    : program_(std::move(program)), timeLimit_(timeLimit) {}

std::optional<GSettingsValues> GSettingsCommandReader::readTree(const std::string& schema) {
    const std::optional<std::string> listing =
        runForOutput({program_, "list-recursively", schema}, timeLimit_);
    if (!listing) {
        return std::nullopt;
    }
    return parseGSettingsListing(*listing);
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

namespace {

// What `gsettings` would read the proxy settings from, as one comparable text.
std::string settingsFingerprint() {
    std::string fingerprint;
    for (const char* name : {"GSETTINGS_BACKEND", "GSETTINGS_SCHEMA_DIR", "XDG_CONFIG_HOME", "HOME",
                             "XDG_DATA_DIRS", "DCONF_PROFILE", "DBUS_SESSION_BUS_ADDRESS"}) {
        const char* value = std::getenv(name);
        fingerprint += std::string(name) + "=" + (value ? value : "") + '\n';
    }
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    const std::string config = configHome && *configHome == '/' ? configHome
                               : home                          ? std::string(home) + "/.config"
                                                               : std::string();
    const std::vector<std::string> files{config + "/dconf/user",
                                         config + "/glib-2.0/settings/keyfile", "/etc/dconf/db",
                                         "/etc/dconf/db/local", "/etc/dconf/profile/user",
                                         "/usr/share/glib-2.0/schemas/gschemas.compiled"};
    for (const std::string& file : files) {
        struct stat status {};
        if (::stat(file.c_str(), &status) == 0) {
            fingerprint += file + ":" + std::to_string(status.st_ino) + ":" +
                           std::to_string(status.st_size) + ":" +
                           std::to_string(status.st_mtim.tv_sec) + "." +
                           std::to_string(status.st_mtim.tv_nsec) + '\n';
        } else {
            fingerprint += file + ": none\n";
        }
    }
    return fingerprint;
}

}  // namespace

ChangeAwareGSettingsReader::ChangeAwareGSettingsReader(std::shared_ptr<GSettingsReader> reader)
    : reader_(std::move(reader)) {}

std::optional<GSettingsValues> ChangeAwareGSettingsReader::readTree(const std::string& schema) {
    std::string fingerprint = settingsFingerprint();
    if (valid_ && schema == lastSchema_ && fingerprint == lastFingerprint_) {
        return lastValues_;
    }
    lastValues_ = reader_->readTree(schema);
    lastSchema_ = schema;
    lastFingerprint_ = std::move(fingerprint);
    valid_ = true;
    return lastValues_;
}

SystemProxyConfigSource::SystemProxyConfigSource()
    : SystemProxyConfigSource(processEnvironment(),
                              std::make_shared<ChangeAwareGSettingsReader>(
                                  std::make_shared<GSettingsCommandReader>())) {}

SystemProxyConfigSource::SystemProxyConfigSource(EnvironmentLookup environment,
                                                 std::shared_ptr<GSettingsReader> desktop)
    : environment_(std::move(environment)), desktop_(std::move(desktop)) {}

ProxyConfigReading SystemProxyConfigSource::read(const std::string& url) {
    ProxyConfigReading reading;
    if (std::optional<ProxyConfiguration> fromEnvironment =
            environmentProxyConfiguration(url, environment_)) {
        reading.configuration = std::move(*fromEnvironment);
        return reading;
    }
    if (desktop_) {
        if (const std::optional<GSettingsValues> values = desktop_->readTree(kProxySchema)) {
            if (std::optional<ProxyConfiguration> fromDesktop =
                    desktopProxyConfiguration(url, *values)) {
                reading.configuration = std::move(*fromDesktop);
            }
        }
    }
    return reading;
}

}  // namespace quorin::common::cloud
