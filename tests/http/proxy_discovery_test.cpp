#include "http/proxy_discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/proxy_config.h"
#include "platform/file_descriptor.h"
#include "support/logging.h"
#include "support/settings_file.h"
#include "tests/test_util/captured_log.h"
#include "tests/test_util/env_override.h"
#include "tests/test_util/temp_dir.h"
#include "tests/test_util/working_directory.h"

namespace quorin::common::cloud {
namespace {

using test::EnvOverride;
using test::TempDir;
using test::writeFile;

const std::string kUrl = "https://files.example/dl/files?refid=7&machineid=abc";
const std::string kProxyScript =
    "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:3128; DIRECT\"; }\n";
const std::string kDirectScript = "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n";

// The log of one test, read back as "LEVEL: message" lines.
class CapturedLog : public test::CapturedLog {
public:
    using test::CapturedLog::CapturedLog;

    // "LEVEL: message" per line, time stamps dropped and run times, which must be whole seconds,
    // written as "N".
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream stream(text());
        std::string line;
        while (std::getline(stream, line)) {
            if (!stamped(line)) {
                ADD_FAILURE() << "not a log line: " << line;
                continue;
            }
            std::string text = line.substr(kStampLength);
            const std::size_t time = text.rfind("  Time: ");
            if (time != std::string::npos && text.ends_with(" ms")) {
                const std::size_t digits = time + 8;
                EXPECT_EQ(std::stoll(text.substr(digits, text.size() - 3 - digits)) % 1000, 0)
                    << text;
                text = text.substr(0, time) + "  Time: N ms";
            }
            result.push_back(text);
        }
        return result;
    }

private:
    // "- HH:MM:SS.mmm "
    static constexpr std::size_t kStampLength = 15;
    static bool stamped(const std::string& line) {
        if (line.size() <= kStampLength || line.compare(0, 2, "- ") != 0 || line[4] != ':' ||
            line[7] != ':' || line[10] != '.' || line[14] != ' ') {
            return false;
        }
        for (const std::size_t digit : {2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 13u}) {
            if (line[digit] < '0' || line[digit] > '9') {
                return false;
            }
        }
        return true;
    }
};

// The lines of a whole run around the lines of its steps.
std::vector<std::string> runLines(const std::vector<std::string>& steps,
                                  const std::string& result) {
    std::vector<std::string> lines{"DEBUG: Detecting Proxy settings..."};
    lines.insert(lines.end(), steps.begin(), steps.end());
    lines.push_back(result.empty() ? "DEBUG: No proxy detected.  Time: N ms"
                                   : "DEBUG: Detected proxy: " + result + "  Time: N ms");
    return lines;
}

std::string debug2(const std::string& message) {
    return "DEBUG2: \t\t" + message;
}

ProxyConfiguration configured(bool autoDetect, std::string scriptUrl, std::string fixedProxy,
                              ProxySettingsOrigin origin = ProxySettingsOrigin::Environment) {
    return {autoDetect, std::move(scriptUrl), std::move(fixedProxy), origin};
}

ProxyConfigReading readingOf(ProxyConfiguration configuration) {
    return {true, 0, std::move(configuration)};
}

class StaticSource final : public ProxyConfigSource {
public:
    explicit StaticSource(ProxyConfigReading reading) : reading_(std::move(reading)) {}
    ProxyConfigReading read(const std::string&) override { return reading_; }

private:
    ProxyConfigReading reading_;
};

class ScriptedResolver final : public ProxyResolver {
public:
    explicit ScriptedResolver(ProxyResolution answer) : answer_(std::move(answer)) {}
    ProxyResolution resolve(const std::string& url,
                            const ProxyConfiguration& configuration) override {
        calls.push_back({url, configuration});
        return answer_;
    }
    std::vector<std::pair<std::string, ProxyConfiguration>> calls;

private:
    ProxyResolution answer_;
};

ProxyResolution answered(std::vector<std::string> proxies) {
    return {true, 0, std::move(proxies)};
}
ProxyResolution failed(int code) {
    return {false, code, {}};
}

// Every variable that the configuration readers or libproxy consult, cleared; the desktop
// settings are GLib's in-memory defaults (mode 'none'), whatever the developer's desktop says.
class CleanProxyEnvironment : public ::testing::Test {
protected:
    CleanProxyEnvironment() {
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY",
              "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY", "_PX_DEBUG_PACURL"}) {
            env_.unset(name);
        }
        env_.set("GSETTINGS_BACKEND", "memory");
    }
    EnvOverride env_;
};

using UniqueFd = platform::FileDescriptor;

// Serves one proxy auto-configuration script on a loopback port, for any path, from its own
// thread, which never reads the environment, so tests may change it meanwhile. Libproxy keeps a
// script per URL for the whole process, so each script gets a path of its own.
class PacServer {
public:
    explicit PacServer(std::string script)
        : script_(std::move(script)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (listener_.get() < 0 || ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr) != 1 ||
            ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            ::listen(listener_.get(), 8) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on a loopback port");
        }
        port_ = ntohs(address.sin_port);
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw std::runtime_error("cannot make a pipe");
        }
        wakeRead_.emplace(ends[0]);
        wakeWrite_.emplace(ends[1]);
        thread_ = std::thread([this] { serve(); });
    }
    PacServer(const PacServer&) = delete;
    PacServer& operator=(const PacServer&) = delete;
    ~PacServer() {
        const char stop = 's';
        [[maybe_unused]] const ssize_t ignored = ::write(wakeWrite_->get(), &stop, 1);
        thread_.join();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int requests() const { return requests_; }

private:
    void serve() {
        for (;;) {
            pollfd ready[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_->get(), POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (ready[1].revents != 0) {
                return;
            }
            const UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.get() >= 0) {
                answer(client.get());
            }
        }
    }

    void answer(int client) {
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::read(client, buffer, sizeof buffer);
            if (got <= 0) {
                return;
            }
            request.append(buffer, static_cast<std::size_t>(got));
        }
        ++requests_;
        const std::string response =
            "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
            "Content-Length: " +
            std::to_string(script_.size()) + "\r\nConnection: close\r\n\r\n" + script_;
        std::size_t sent = 0;
        while (sent < response.size()) {
            const ssize_t put = ::write(client, response.data() + sent, response.size() - sent);
            if (put <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(put);
        }
    }

    std::string script_;
    UniqueFd listener_;
    std::optional<UniqueFd> wakeRead_;
    std::optional<UniqueFd> wakeWrite_;
    unsigned short port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// --- The run's decisions, with the configuration and the resolver stubbed ---------------------

struct DecisionCase {
    const char* name;
    ProxyConfigReading reading;
    ProxyResolution answer;
    std::optional<std::string> askedScript;  // what the resolver is asked ("" = auto-discovery);
                                             // nullopt = it must not be asked
    std::string result;
    std::vector<std::string> steps;
};

TEST(ProxyDiscoveryDecisions, FollowTheConfigurationInOrderAndLogEveryStep) {
    const std::string found = "Proxy IE settings found config url: http://pac.example/p.pac";
    const std::string detection = debug2("Proxy detection for url: " + kUrl);
    const std::string warning = "WARNING: Proxy detection failed for: " + kUrl + "  Code: ";
    const std::string colons =
        "DEBUG: Detected proxy settings of : or :: which implies no proxy settings";
    const std::string script = "http://pac.example/p.pac";
    const std::vector<DecisionCase> cases = {
        {"nothing configured",
         readingOf({}),
         {},
         std::nullopt,
         "",
         {debug2("Proxy not detected.")}},
        {"fixed proxy only, resolver never asked",
         readingOf(configured(false, "", "proxy.example:3128")),
         {},
         std::nullopt,
         "proxy.example:3128",
         {debug2("Proxy use IE config: proxy.example:3128")}},
        {"auto-discovery, first proxy of the answer",
         readingOf(configured(true, "", "")),
         answered({"http://wpad.example:8080", "direct://"}),
         "",
         "http://wpad.example:8080",
         {debug2("Proxy IE settings set to auto detect"), detection,
          debug2("Proxy use auto config: http://wpad.example:8080")}},
        {"script answering direct first: no proxy, fixed proxy not used",
         readingOf(configured(false, script, "proxy.example:3128")),
         answered({"direct://", "http://later.example:1"}),
         script,
         "",
         {debug2(found), detection}},
        {"script answering DIRECT",
         readingOf(configured(false, script, "")),
         answered({"DIRECT"}),
         script,
         "",
         {debug2(found), detection}},
        {"empty answer",
         readingOf(configured(false, script, "")),
         answered({}),
         script,
         "",
         {debug2(found), detection}},
        {"resolver failure falls back to the fixed proxy",
         readingOf(configured(false, script, "proxy.example:3128")),
         failed(7),
         script,
         "proxy.example:3128",
         {debug2(found), detection, warning + "7",
          debug2("Proxy use IE config: proxy.example:3128")}},
        {"resolver failure without a fixed proxy",
         readingOf(configured(true, "", "")),
         failed(3),
         "",
         "",
         {debug2("Proxy IE settings set to auto detect"), detection, warning + "3",
          debug2("Proxy not detected.")}},
        {"script wins over auto-discovery",
         readingOf(configured(true, script, "")),
         answered({"socks5://10.0.0.1:1080"}),
         script,
         "socks5://10.0.0.1:1080",
         {debug2("Proxy IE settings set to auto detect"), debug2(found), detection,
          debug2("Proxy use auto config: socks5://10.0.0.1:1080")}},
        {"unreadable configuration means auto-discovery",
         {false, 5, {}},
         answered({"http://wpad.example:8080"}),
         "",
         "http://wpad.example:8080",
         {debug2("Proxy IE settings not found. Code: 5"), detection,
          debug2("Proxy use auto config: http://wpad.example:8080")}},
        {"fixed proxy ':'",
         readingOf(configured(false, "", ":")),
         {},
         std::nullopt,
         "",
         {debug2("Proxy use IE config: :"), colons}},
        {"fixed proxy '::'",
         readingOf(configured(false, "", "::")),
         {},
         std::nullopt,
         "",
         {debug2("Proxy use IE config: ::"), colons}},
        {"script answering ':'",
         readingOf(configured(false, script, "")),
         answered({":"}),
         script,
         "",
         {debug2(found), detection, debug2("Proxy use auto config: :"), colons}},
    };
    for (const DecisionCase& c : cases) {
        SCOPED_TRACE(c.name);
        StaticSource source(c.reading);
        ScriptedResolver resolver(c.answer);
        ProxyDiscovery discovery(source, resolver);
        const CapturedLog log(DEBUG2);

        EXPECT_EQ(discovery.detect(kUrl), c.result);

        EXPECT_EQ(log.lines(), runLines(c.steps, c.result));
        if (c.askedScript) {
            ASSERT_EQ(resolver.calls.size(), 1u);
            EXPECT_EQ(resolver.calls[0].first, kUrl);
            EXPECT_EQ(resolver.calls[0].second.scriptUrl, *c.askedScript);
            if (c.askedScript->empty()) {
                EXPECT_TRUE(resolver.calls[0].second.autoDetect);
            }
        } else {
            EXPECT_TRUE(resolver.calls.empty());
        }
    }
}

TEST(ProxyDiscoveryDecisions, BelowDebugTheRunWritesNothing) {
    StaticSource source(readingOf(configured(false, "", "proxy.example:3128")));
    ScriptedResolver resolver({});
    ProxyDiscovery discovery(source, resolver);
    const CapturedLog log(INFO);
    EXPECT_EQ(discovery.detect(kUrl), "proxy.example:3128");
    EXPECT_TRUE(log.lines().empty());
}

// --- Reading the configuration -----------------------------------------------------------------

EnvironmentLookup lookupIn(std::map<std::string, std::string> variables) {
    return
        [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
            const auto found = variables.find(name);
            if (found == variables.end()) {
                return std::nullopt;
            }
            return found->second;
        };
}

TEST(EnvironmentProxyConfiguration, SchemeVariableThenAllProxyLowerCaseFirst) {
    struct Case {
        std::string url;
        std::map<std::string, std::string> variables;
        std::optional<ProxyConfiguration> expected;
    };
    const auto fixed = [](const std::string& proxy) { return configured(false, "", proxy); };
    const std::vector<Case> cases = {
        {kUrl,
         {{"https_proxy", "a:1"},
          {"HTTPS_PROXY", "b:2"},
          {"all_proxy", "c:3"},
          {"http_proxy", "d:4"}},
         fixed("a:1")},
        {kUrl, {{"HTTPS_PROXY", "b:2"}, {"all_proxy", "c:3"}}, fixed("b:2")},
        {kUrl, {{"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"all_proxy", "c:3"}}, fixed("c:3")},
        {kUrl, {{"ALL_PROXY", "e:5"}, {"http_proxy", "d:4"}}, fixed("e:5")},
        {"http://files.example/", {{"https_proxy", "a:1"}, {"HTTP_PROXY", "f:6"}}, fixed("f:6")},
        {"HTTPS://FILES.EXAMPLE/", {{"https_proxy", "http://a:1/"}}, fixed("http://a:1/")},
        {"ftp://files.example/", {{"ftp_proxy", "g:7"}, {"all_proxy", "c:3"}}, fixed("g:7")},
        {kUrl,
         {{"https_proxy", "pac+http://pac.example/p.pac"}},
         configured(false, "http://pac.example/p.pac", "")},
        {kUrl, {{"https_proxy", "wpad://"}}, configured(true, "", "")},
        {kUrl, {{"https_proxy", "DIRECT"}, {"all_proxy", "c:3"}}, configured(false, "", "")},
        {kUrl, {{"all_proxy", "Direct://"}}, configured(false, "", "")},
        {kUrl, {{"http_proxy", "d:4"}, {"no_proxy", "*"}}, std::nullopt},
        {kUrl, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " with " + std::to_string(c.variables.size()) + " variables, first " +
                     (c.variables.empty() ? "-" : c.variables.begin()->first));
        EXPECT_EQ(environmentProxyConfiguration(c.url, lookupIn(c.variables)), c.expected);
    }
}

TEST(LibproxyEnvironmentInput, MirrorsTheVariablesLibproxyReads) {
    struct Case {
        std::string url;
        std::map<std::string, std::string> variables;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {kUrl, {{"https_proxy", "a"}, {"HTTPS_PROXY", "b"}, {"http_proxy", "c"}}, "a"},
        {kUrl, {{"HTTPS_PROXY", "b"}, {"http_proxy", "c"}}, "b"},
        {kUrl, {{"http_proxy", "c"}, {"all_proxy", "x"}}, "c"},
        {kUrl, {{"HTTP_PROXY", "d"}}, "d"},
        {kUrl, {{"https_proxy", ""}, {"http_proxy", "c"}}, std::nullopt},
        {kUrl, {{"all_proxy", "x"}}, std::nullopt},
        {"http://files.example/", {{"https_proxy", "a"}}, std::nullopt},
        {"ftp://files.example/", {{"FTP_PROXY", "e"}, {"http_proxy", "c"}}, "e"},
        {kUrl,
         {{"_PX_DEBUG_PACURL", "http://debug/x.pac"}, {"https_proxy", "a"}},
         "pac+http://debug/x.pac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + ", first variable " +
                     (c.variables.empty() ? "-" : c.variables.begin()->first));
        EXPECT_EQ(LibproxyResolver::libproxyEnvironmentInput(c.url, lookupIn(c.variables)),
                  c.expected);
    }
}

TEST(GSettingsListing, KeysByChildSchemaAndStringLiterals) {
    const GSettingsValues values = parseGSettingsListing(
        "org.gnome.system.proxy autoconfig-url \"http://x/it's.pac\"\n"
        "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']\n"
        "org.gnome.system.proxy mode 'manual'\n"
        "garbage\n"
        "\n"
        "org.gnome.system.proxy.https host 'proxy.example'\n"
        "org.gnome.system.proxy.https port 3128");
    const GSettingsValues expected = {
        {{"org.gnome.system.proxy", "autoconfig-url"}, "\"http://x/it's.pac\""},
        {{"org.gnome.system.proxy", "ignore-hosts"}, "['localhost', '127.0.0.0/8', '::1']"},
        {{"org.gnome.system.proxy", "mode"}, "'manual'"},
        {{"org.gnome.system.proxy.https", "host"}, "'proxy.example'"},
        {{"org.gnome.system.proxy.https", "port"}, "3128"},
    };
    EXPECT_EQ(values, expected);

    const std::vector<std::pair<std::string, std::optional<std::string>>> literals = {
        {"'none'", "none"},
        {"''", ""},
        {"\"http://x/it's.pac\"", "http://x/it's.pac"},
        {R"('a\'b\\c\td')", "a'b\\c\td"},
        {R"('caf\u00e9 \U0001F600')", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"3128", std::nullopt},
        {"'unterminated", std::nullopt},
        {"'a'b'", std::nullopt},
        {"['localhost']", std::nullopt},
        {R"('bad \u12')", std::nullopt},
    };
    for (const auto& [text, expectedValue] : literals) {
        EXPECT_EQ(parseGVariantString(text), expectedValue) << text;
    }
}

TEST(DesktopProxyConfiguration, ModeAndTheSubSchemaOfTheScheme) {
    const GSettingsValues manual = {
        {{"org.gnome.system.proxy", "mode"}, "'manual'"},
        {{"org.gnome.system.proxy.http", "host"}, "'plain.example'"},
        {{"org.gnome.system.proxy.http", "port"}, "8080"},
        {{"org.gnome.system.proxy.https", "host"}, "'fd00::1'"},
        {{"org.gnome.system.proxy.https", "port"}, "3128"},
        {{"org.gnome.system.proxy.ftp", "host"}, "'ftp.example'"},
        {{"org.gnome.system.proxy.ftp", "port"}, "0"},
    };
    const auto desktop = [](bool autoDetect, std::string script, std::string fixed) {
        return configured(autoDetect, std::move(script), std::move(fixed),
                          ProxySettingsOrigin::Desktop);
    };
    struct Case {
        std::string name;
        std::string url;
        GSettingsValues values;
        std::optional<ProxyConfiguration> expected;
    };
    const std::vector<Case> cases = {
        {"manual, https, IPv6 host bracketed", kUrl, manual, desktop(false, "", "[fd00::1]:3128")},
        {"manual, http", "http://files.example/", manual, desktop(false, "", "plain.example:8080")},
        {"manual, port 0 is no proxy", "ftp://files.example/", manual, desktop(false, "", "")},
        {"auto with a script",
         kUrl,
         {{{"org.gnome.system.proxy", "mode"}, "'auto'"},
          {{"org.gnome.system.proxy", "autoconfig-url"}, "'http://pac.example/p.pac'"}},
         desktop(false, "http://pac.example/p.pac", "")},
        {"auto without a script",
         kUrl,
         {{{"org.gnome.system.proxy", "mode"}, "'auto'"},
          {{"org.gnome.system.proxy", "autoconfig-url"}, "''"}},
         desktop(true, "", "")},
        {"none", kUrl, {{{"org.gnome.system.proxy", "mode"}, "'none'"}}, desktop(false, "", "")},
        {"no mode", kUrl, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(desktopProxyConfiguration(c.url, c.values), c.expected) << c.name;
    }
}

TEST(SystemProxyConfigSource, WithoutGsettingsTheDesktopHasNoConfiguration) {
    SystemProxyConfigSource source(
        lookupIn({}), std::make_shared<GSettingsCommandReader>("quorin-no-such-gsettings"));
    const ProxyConfigReading reading = source.read(kUrl);
    EXPECT_TRUE(reading.found);
    EXPECT_EQ(reading.configuration, ProxyConfiguration{});
}

// The real gsettings program on GLib's key-file back end, so the test owns the settings.
class DesktopSettings : public CleanProxyEnvironment {
protected:
    void useSettings(const std::string& keyfile) {
        std::filesystem::create_directories(home_ / "glib-2.0/settings");
        writeFile(home_ / "glib-2.0/settings/keyfile", keyfile);
        env_.set("XDG_CONFIG_HOME", home_.path().string()).set("GSETTINGS_BACKEND", "keyfile");
    }
    TempDir home_;
};

TEST_F(DesktopSettings, ManualProxyOfTheMatchingSubSchemaThroughGsettings) {
    useSettings(
        "[system/proxy]\nmode='manual'\n\n"
        "[system/proxy/https]\nhost='proxy.example'\nport=3128\n\n"
        "[system/proxy/http]\nhost='plain.example'\nport=8080\n");
    const std::optional<GSettingsValues> values =
        GSettingsCommandReader().readTree("org.gnome.system.proxy");
    ASSERT_TRUE(values) << "needs the gsettings program and the org.gnome.system.proxy schema";
    EXPECT_EQ(values->at({"org.gnome.system.proxy", "mode"}), "'manual'");

    {
        const CapturedLog log(DEBUG2);
        EXPECT_EQ(detectProxy(kUrl), "proxy.example:3128");
        EXPECT_EQ(log.lines(), runLines({debug2("Proxy use IE config: proxy.example:3128")},
                                        "proxy.example:3128"));
    }
    EXPECT_EQ(detectProxy("http://files.example/"), "plain.example:8080");
}

TEST_F(DesktopSettings, AutomaticScriptThroughGsettingsAndTheEnvironmentComesFirst) {
    useSettings("[system/proxy]\nmode='auto'\nautoconfig-url='http://pac.example/p.pac'\n");
    SystemProxyConfigSource source;
    EXPECT_EQ(source.read(kUrl).configuration,
              configured(false, "http://pac.example/p.pac", "", ProxySettingsOrigin::Desktop));

    env_.set("ALL_PROXY", "proxy.example:3128");
    EXPECT_EQ(source.read(kUrl).configuration, configured(false, "", "proxy.example:3128"));
}

// Counts how often the desktop settings were really read.
class CountingReader : public GSettingsReader {
public:
    std::optional<GSettingsValues> readTree(const std::string&) override {
        ++reads;
        return GSettingsValues{{{"org.gnome.system.proxy", "mode"}, "'none'"}};
    }
    int reads = 0;
};

TEST(ChangeAwareGSettingsReader, ReadsAgainOnlyWhenTheSettingsStoreChanged) {
    TempDir config;
    EnvOverride env;
    env.set("XDG_CONFIG_HOME", config.path().string()).set("GSETTINGS_BACKEND", "keyfile");
    std::filesystem::create_directories(config / "glib-2.0/settings");
    writeFile(config / "glib-2.0/settings/keyfile", "[system/proxy]\nmode='none'\n");
    auto counting = std::make_shared<CountingReader>();
    ChangeAwareGSettingsReader reader(counting);

    EXPECT_TRUE(reader.readTree("org.gnome.system.proxy").has_value());
    reader.readTree("org.gnome.system.proxy");
    EXPECT_EQ(counting->reads, 1);

    writeFile(config / "glib-2.0/settings/keyfile", "[system/proxy]\nmode='manual'\n");
    reader.readTree("org.gnome.system.proxy");
    EXPECT_EQ(counting->reads, 2) << "the key file changed";

    env.set("GSETTINGS_BACKEND", "memory");
    reader.readTree("org.gnome.system.proxy");
    EXPECT_EQ(counting->reads, 3) << "another settings store was chosen";

    reader.readTree("org.gnome.system.other");
    EXPECT_EQ(counting->reads, 4) << "another schema";
}

// --- Whole runs with the system's sources and libproxy -----------------------------------------

using SystemDiscovery = CleanProxyEnvironment;

TEST_F(SystemDiscovery, FixedProxyFromTheEnvironmentUnchanged) {
    env_.set("https_proxy", "http://proxy.example:3128/");
    const CapturedLog log(DEBUG2);
    EXPECT_EQ(detectProxy(kUrl), "http://proxy.example:3128/");
    EXPECT_EQ(log.lines(), runLines({debug2("Proxy use IE config: http://proxy.example:3128/")},
                                    "http://proxy.example:3128/"));
}

TEST_F(SystemDiscovery, ColonProxiesMeanNoProxy) {
    for (const std::string proxy : {":", "::"}) {
        env_.set("https_proxy", proxy);
        const CapturedLog log(DEBUG2);
        EXPECT_EQ(detectProxy(kUrl), "");
        EXPECT_EQ(log.lines(),
                  runLines({debug2("Proxy use IE config: " + proxy),
                            "DEBUG: Detected proxy settings of : or :: which implies no proxy "
                            "settings"},
                           ""));
    }
}

TEST_F(SystemDiscovery, ScriptFromTheEnvironmentEvaluatedByLibproxy) {
    const PacServer server(kProxyScript);
    const std::string script = server.url("/proxy.pac");
    env_.set("https_proxy", "pac+" + script);
    const CapturedLog log(DEBUG2);

    EXPECT_EQ(detectProxy(kUrl), "http://127.0.0.1:3128");

    EXPECT_EQ(log.lines(), runLines({debug2("Proxy IE settings found config url: " + script),
                                     debug2("Proxy detection for url: " + kUrl),
                                     debug2("Proxy use auto config: http://127.0.0.1:3128")},
                                    "http://127.0.0.1:3128"));
    EXPECT_GE(server.requests(), 1);
}

TEST_F(SystemDiscovery, ScriptAnsweringDirectMeansNoProxy) {
    const PacServer server(kDirectScript);
    const std::string script = server.url("/direct.pac");
    env_.set("http_proxy", "pac+" + script);
    const CapturedLog log(DEBUG2);

    EXPECT_EQ(detectProxy("http://files.example/dl/files"), "");

    EXPECT_EQ(log.lines(),
              runLines({debug2("Proxy IE settings found config url: " + script),
                        debug2("Proxy detection for url: http://files.example/dl/files")},
                       ""));
    EXPECT_GE(server.requests(), 1);
}

TEST_F(SystemDiscovery, ScriptLibproxyCannotSeeFailsOverToTheFixedProxy) {
    // Libproxy would read http_proxy, which names another script, so it is not asked at all.
    env_.set("http_proxy", "pac+http://127.0.0.1:9/other.pac");
    StaticSource source(
        readingOf(configured(false, "http://127.0.0.1:9/proxy.pac", "proxy.example:3128")));
    LibproxyResolver resolver;
    ProxyDiscovery discovery(source, resolver);
    const CapturedLog log(DEBUG2);

    EXPECT_EQ(discovery.detect(kUrl), "proxy.example:3128");

    EXPECT_EQ(log.lines(),
              runLines({debug2("Proxy IE settings found config url: http://127.0.0.1:9/proxy.pac"),
                        debug2("Proxy detection for url: " + kUrl),
                        "WARNING: Proxy detection failed for: " + kUrl +
                            "  Code: " + std::to_string(LibproxyResolver::InputNotVisible),
                        debug2("Proxy use IE config: proxy.example:3128")},
                       "proxy.example:3128"));
}

// A desktop without libproxy: the script cannot be evaluated, which the log says once, and the
// configuration's fixed proxy carries the request as for any script that cannot be evaluated.
TEST_F(SystemDiscovery, WithoutLibproxyTheFixedProxyCarriesTheRequest) {
    const PacServer server(kDirectScript);
    const std::string script = server.url("/direct.pac");
    env_.set("http_proxy", "pac+" + script);
    StaticSource source(readingOf(configured(false, script, "proxy.example:3128")));
    LibproxyResolver resolver("libproxy-not-installed.so.1");
    ProxyDiscovery discovery(source, resolver);
    const CapturedLog log(DEBUG2);

    EXPECT_EQ(discovery.detect(kUrl), "proxy.example:3128");
    EXPECT_EQ(discovery.detect(kUrl), "proxy.example:3128");

    const std::string missing = "INFO: libproxy-not-installed.so.1 cannot be loaded (";
    const std::string notEvaluated = "): proxy scripts (PAC) and auto-discovery are not evaluated";
    const std::vector<std::string> lines = log.lines();
    const auto said = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with(missing) && line.ends_with(notEvaluated);
    });
    EXPECT_EQ(said, 1) << log.text();
    EXPECT_TRUE(log.has("WARNING: Proxy detection failed for: " + kUrl + "  Code: " +
                        std::to_string(LibproxyResolver::LibraryMissing)))
        << log.text();
    EXPECT_EQ(server.requests(), 0);
}

// --- Proxies in the log ------------------------------------------------------------------------

TEST(MaskedProxy, HidesTheUserInformationAndKeepsTheRest) {
    struct Case {
        std::string proxy;
        std::string masked;
        std::string address;   // splitProxyUserInfo
        std::string userInfo;  // splitProxyUserInfo
    };
    const std::vector<Case> cases = {
        {"http://user:secret@proxy.example:3128", "http://***@proxy.example:3128",
         "http://proxy.example:3128", "user:secret"},
        {"user:secret@proxy.example:3128", "***@proxy.example:3128", "proxy.example:3128",
         "user:secret"},
        {"http://user@proxy.example:3128", "http://***@proxy.example:3128",
         "http://proxy.example:3128", "user"},
        {"socks5h://user:p@ss:w@rd@10.0.0.1:1080/", "socks5h://***@10.0.0.1:1080/",
         "socks5h://10.0.0.1:1080/", "user:p@ss:w@rd"},
        {"HTTP://us%40er:p%3Ass@proxy.example:1", "HTTP://***@proxy.example:1",
         "HTTP://proxy.example:1", "us%40er:p%3Ass"},
        {"http://user:secret@[fd00::1]:3128", "http://***@[fd00::1]:3128", "http://[fd00::1]:3128",
         "user:secret"},
        {"user:pa://ss@proxy.example:1", "***@proxy.example:1", "proxy.example:1", "user:pa://ss"},
        {"pac+http://user:secret@pac.example/p.pac", "pac+http://***@pac.example/p.pac",
         "pac+http://pac.example/p.pac", "user:secret"},
        {"http://@proxy.example:1", "http://***@proxy.example:1", "http://proxy.example:1", ""},
        {"[fd00::1]:3128", "[fd00::1]:3128", "[fd00::1]:3128", ""},
        {"http://proxy.example:3128/", "http://proxy.example:3128/", "http://proxy.example:3128/",
         ""},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(maskedProxy(c.proxy), c.masked) << c.proxy;
        const ProxyUserInfo parts = splitProxyUserInfo(c.proxy);
        EXPECT_EQ(parts.address, c.address) << c.proxy;
        EXPECT_EQ(parts.userInfo, c.userInfo) << c.proxy;
    }
}

TEST(WithMaskedProxies, MasksEveryProxyQuotedInFreeText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Uses proxy env variable https_proxy == 'http://user:secret@127.0.0.1:1'\n",
         "Uses proxy env variable https_proxy == 'http://***@127.0.0.1:1'\n"},
        {"Unsupported proxy syntax in 'user:secret@[::1': Bad IPv6 address",
         "Unsupported proxy syntax in '***@[::1': Bad IPv6 address"},
        {"from \"a:b@one:1\" and <http://c:d@two:2>, (e@three)",
         "from \"***@one:1\" and <http://***@two:2>, (***@three)"},
        {"  Trying 127.0.0.1:3128...\n", "  Trying 127.0.0.1:3128...\n"},
        {"", ""},
    };
    for (const auto& [text, masked] : cases) {
        EXPECT_EQ(withMaskedProxies(text), masked) << text;
    }
}

TEST(ProxyDiscoveryDecisions, CredentialsOfTheConfigurationNeverReachTheLog) {
    const std::string secret = "s3cr3t-Pw";
    const std::vector<std::pair<ProxyConfigReading, ProxyResolution>> runs = {
        {readingOf(configured(false, "", "http://user:" + secret + "@proxy.example:3128")), {}},
        {readingOf(configured(false, "http://user:" + secret + "@pac.example/p.pac", "")),
         answered({"http://user:" + secret + "@proxy.example:3128"})},
    };
    for (const auto& [reading, answer] : runs) {
        StaticSource source(reading);
        ScriptedResolver resolver(answer);
        ProxyDiscovery discovery(source, resolver);
        const CapturedLog log(DEBUG4);

        EXPECT_EQ(discovery.detect(kUrl), "http://user:" + secret + "@proxy.example:3128");

        EXPECT_FALSE(log.has(secret)) << log.text();
        EXPECT_TRUE(log.has("Detected proxy: http://***@proxy.example:3128")) << log.text();
    }
}

// --- The user's proxy from "cloud.ini" comes first ---------------------------------------------

class SavedProxyChoice : public ::testing::Test {
protected:
    // Discovery as the caller sees it: an answer, and how often it was asked.
    std::string discover(const std::string& url) {
        discoveredUrls_.push_back(url);
        return discovered_;
    }

    TempDir work_;
    test::WorkingDirectory inWork_{work_.path()};
    std::string discovered_;
    std::vector<std::string> discoveredUrls_;
};

TEST_F(SavedProxyChoice, AnEnabledProxyInCloudIniBeatsDiscovery) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nullopt: no cloud.ini
        std::string discovered;
        std::string chosen;
        bool discoveryAsked;
        std::string line;  // the DEBUG line naming the choice
    };
    const std::vector<Case> cases = {
        {"enabled proxy", "enable_proxy = true\nproxy = proxy.example:8888\n",
         "http://discovered.example:1", "proxy.example:8888", false,
         "Proxy for the request: proxy.example:8888  (entered by the user, cloud.ini)"},
        {"enabled proxy with credentials, masked in the log",
         "enable_proxy = true\nproxy = http://me:s3cr3t@proxy.example:8888/\n", "",
         "http://me:s3cr3t@proxy.example:8888/", false,
         "Proxy for the request: http://***@proxy.example:8888/  (entered by the user, cloud.ini)"},
        {"switched off", "enable_proxy = false\nproxy = proxy.example:8888\n",
         "http://discovered.example:1", "http://discovered.example:1", true,
         "Proxy for the request: http://discovered.example:1  (discovery, no proxy enabled in "
         "cloud.ini)"},
        {"enabled but empty", "enable_proxy = true\nproxy = \n", "", "", true,
         "No proxy for the request  (discovery, no proxy given in cloud.ini)"},
        {"incomplete file", "proxy = proxy.example:8888\n", "", "", true,
         "No proxy for the request  (discovery, no proxy enabled in cloud.ini)"},
        {"no file", std::nullopt, "u:pw@discovered.example:1", "u:pw@discovered.example:1", true,
         "Proxy for the request: ***@discovered.example:1  (discovery, no cloud.ini)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(work_ / kProxySettingsFile);
        if (c.file) {
            writeFile(work_ / kProxySettingsFile, *c.file);
        }
        discovered_ = c.discovered;
        discoveredUrls_.clear();
        const CapturedLog log(DEBUG);

        EXPECT_EQ(chooseProxy(kUrl, [this](const std::string& url) { return discover(url); }),
                  c.chosen);

        EXPECT_EQ(discoveredUrls_,
                  c.discoveryAsked ? std::vector<std::string>{kUrl} : std::vector<std::string>{});
        EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG: " + c.line});
        EXPECT_FALSE(log.has("s3cr3t"));
    }
}

// The file is read for every request: a proxy saved meanwhile applies to the very next one, and
// switching it off hands the choice back to discovery.
TEST_F(SavedProxyChoice, TheFileIsReadAgainForEveryRequest) {
    discovered_ = "http://discovered.example:1";
    const auto choose = [this] {
        return chooseProxy(kUrl, [this](const std::string& url) { return discover(url); });
    };
    EXPECT_EQ(choose(), "http://discovered.example:1");

    saveProxySettings(true, L"  proxy.example:8888 ");
    EXPECT_EQ(choose(), "proxy.example:8888");
    saveProxySettings(true, L"other.example:3128");
    EXPECT_EQ(choose(), "other.example:3128");
    saveProxySettings(false, L"other.example:3128");
    EXPECT_EQ(choose(), "http://discovered.example:1");
    EXPECT_EQ(discoveredUrls_.size(), 2u);
}

// With no file, the system's discovery decides, reading the environment.
TEST_F(SystemDiscovery, WithoutCloudIniTheTransportsChoiceIsDiscovery) {
    TempDir work;
    const test::WorkingDirectory inWork(work.path());
    env_.set("https_proxy", "http://user:s3cr3t@proxy.example:3128");
    const CapturedLog log(DEBUG4);

    EXPECT_EQ(chooseProxy(kUrl), "http://user:s3cr3t@proxy.example:3128");

    EXPECT_FALSE(log.has("s3cr3t")) << log.text();
    EXPECT_TRUE(log.has("Proxy use IE config: http://***@proxy.example:3128")) << log.text();
    EXPECT_TRUE(
        log.has("Proxy for the request: http://***@proxy.example:3128  (discovery, no "
                "cloud.ini)"))
        << log.text();

    writeFile(work / kProxySettingsFile, "enable_proxy = true\nproxy = 127.0.0.1:8888\n");
    EXPECT_EQ(chooseProxy(kUrl), "127.0.0.1:8888");
}

}  // namespace
}  // namespace quorin::common::cloud
