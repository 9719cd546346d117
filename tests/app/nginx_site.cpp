/*
 * Runs nginx on a loopback port with the shipped site configuration rewritten to use the test's
 * certificate, key, tree, password file and access log. The constructor calls start up to
 * kStartAttempts times; each attempt picks a port, writes site.conf and nginx.conf into the
 * folder, launches nginx and waits for its pid file or its exit. Only a lost port race leads to
 * another attempt; any other failure throws with the error log. accessLogLines turns the access
 * log into records.
 */
#include "tests/app/nginx_site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tests/test_util/eventually.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;

const fs::path kNginx = "/usr/sbin/nginx";
const fs::path kShippedSite = NGINX_SITE_CONF;
constexpr int kStartAttempts = 5;

std::string readIfPresent(const fs::path& path) {
    // A missing file reads as empty, since the logs and the pid file appear only once nginx has
    // run; the error_code keeps exists from throwing.
    std::error_code ignored;
    return fs::exists(path, ignored) ? readFile(path) : std::string();
}

// A loopback port that is free now; nginx may still lose it to another program before it binds,
// and is then started again on another.
std::uint16_t freeLoopbackPort() {
    // Binding to port 0 lets the kernel choose, and getsockname reports its choice; the socket is
    // closed before returning, so the port is free only at that moment.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("cannot make a socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool found = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (!found) {
        throw std::runtime_error("cannot find a free port");
    }
    return ntohs(address.sin_port);
}

// `text` with `from` replaced by `to`; `from` must occur exactly once.
std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    // A second search from one past the first hit catches a repeat, so a change to the shipped
    // file fails loudly rather than being rewritten in only one of two places.
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
        throw std::runtime_error("the shipped site configuration no longer holds \"" + from +
                                 "\" exactly once; the test must learn its new form");
    }
    return text.replace(at, from.size(), to);
}

// Each pair maps a line of the shipped file to the test's; the IPv6 listen line becomes empty so
// nginx listens only on the loopback port, and http2 is left out when the settings turn it off.
std::string siteForTest(const NginxSiteSettings& settings, std::uint16_t port,
                        const fs::path& accessLog) {
    // The maker's values, as the shipped file gives them, and the test's.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"listen 443 ssl http2;",
         "listen 127.0.0.1:" + std::to_string(port) + (settings.http2 ? " ssl http2;" : " ssl;")},
        {"listen [::]:443 ssl http2;", ""},
        {"ssl_certificate /etc/letsencrypt/live/files.example.com/fullchain.pem;",
         "ssl_certificate " + settings.certificate.string() + ";"},
        {"ssl_certificate_key /etc/letsencrypt/live/files.example.com/privkey.pem;",
         "ssl_certificate_key " + settings.key.string() + ";"},
        {"root /srv/quorin/published;", "root " + settings.tree.string() + ";"},
        {"auth_basic_user_file /etc/nginx/quorin-file-sets.htpasswd;",
         "auth_basic_user_file " + settings.passwordFile.string() + ";"},
        {"access_log /var/log/nginx/quorin-file-sets.access.log quorin_file_sets;",
         "access_log " + accessLog.string() + " quorin_file_sets;"},
    };
    std::string site = readFile(kShippedSite);
    for (const auto& [from, to] : values) {
        site = replaceOnce(std::move(site), from, to);
    }
    return site;
}

std::string mainConfiguration(const fs::path& folder, const std::string& httpDirectives) {
    const std::string dir = folder.string();
    // Run as root (as the tests are in CI), the master would hand the worker to "nobody", who
    // cannot read the test's folders; otherwise nginx runs its worker as the current user.
    const std::string user = ::geteuid() == 0 ? "user root;\n" : "";
    // Every temp path lies under the folder, and the caller's httpDirectives sit in the same http
    // block just before the site is included.
    return "daemon off;\nmaster_process on;\nworker_processes 1;\n" + user + "pid " + dir +
           "/nginx.pid;\nerror_log " + dir + "/error.log notice;\n" +
           "events { worker_connections 64; }\n"
           "http {\n"
           "    client_body_temp_path " +
           dir +
           "/temp/body;\n"
           "    proxy_temp_path " +
           dir +
           "/temp/proxy;\n"
           "    fastcgi_temp_path " +
           dir +
           "/temp/fastcgi;\n"
           "    uwsgi_temp_path " +
           dir +
           "/temp/uwsgi;\n"
           "    scgi_temp_path " +
           dir +
           "/temp/scgi;\n"
           "    " +
           httpDirectives +
           "\n"
           "    include " +
           dir +
           "/site.conf;\n"
           "}\n";
}

}  // namespace

NginxSite::NginxSite(fs::path folder, NginxSiteSettings settings)
    : folder_(std::move(folder)), settings_(std::move(settings)) {
    fs::create_directories(folder_ / "temp");
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (start()) {
            return;
        }
    }
    // Reached only after five lost port races, since any other failure has already thrown inside
    // start.
    throw std::runtime_error("nginx did not start:\n" + errorLog());
}

NginxSite::~NginxSite() = default;

bool NginxSite::start() {
    port_ = freeLoopbackPort();
    writeFile(folder_ / "site.conf", siteForTest(settings_, port_, folder_ / "access.log"));
    writeFile(folder_ / "nginx.conf", mainConfiguration(folder_, settings_.httpDirectives));
    const fs::path pidFile = folder_ / "nginx.pid";
    // A pid file left by an earlier attempt would look like success at once, so it is removed
    // first.
    fs::remove(pidFile);
    // -p makes the folder nginx's prefix, and -e sends startup errors to error.log as well.
    process_.emplace(kNginx,
                     std::vector<std::string>{"-p", folder_.string() + "/", "-c",
                                              (folder_ / "nginx.conf").string(), "-e",
                                              (folder_ / "error.log").string()},
                     EnvironmentChanges{}, folder_ / "nginx-output.txt");
    // nginx writes its pid file once its sockets listen, and ends when it cannot bind.
    const bool settled =
        eventually([&] { return !readIfPresent(pidFile).empty() || !process_->running(); });
    // If eventually gave up while nginx still runs, the attempt fails too and, unless the log
    // names a bind clash, throws.
    if (settled && process_->running()) {
        return true;
    }
    const std::string log = errorLog();
    process_.reset();
    // Only a bind clash is worth trying another port; anything else throws with the error log and
    // nginx's own output.
    if (log.find("Address already in use") == std::string::npos) {
        throw std::runtime_error("nginx did not start:\n" + log +
                                 readIfPresent(folder_ / "nginx-output.txt"));
    }
    return false;
}

std::string NginxSite::baseUrl() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

std::string NginxSite::accessLog() const {
    return readIfPresent(folder_ / "access.log");
}

std::string NginxSite::errorLog() const {
    return readIfPresent(folder_ / "error.log");
}

std::vector<AccessLogLine> accessLogLines(const std::string& log, const std::string& targetPrefix) {
    // '... "GET /path HTTP/1.1" 206 1234 "bytes=5-" "agent"', as log_format quorin_file_sets.
    static const std::regex line(R"re("(\S+) (\S+) (HTTP/[0-9.]+)" (\d+) (\d+) "([^"]*)")re");
    std::vector<AccessLogLine> lines;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        const std::smatch& match = *it;
        // rfind at position 0 is a starts-with test: with the prefix "/SET1/", the target
        // "/SET1/a.zip" is kept and "/x/SET1/a" is not.
        if (match[2].str().rfind(targetPrefix, 0) == 0) {
            lines.push_back({match[1].str(), match[2].str(), std::stoi(match[4].str()),
                             std::stoull(match[5].str()), match[6].str(), match[3].str()});
        }
    }
    return lines;
}

}  // namespace quorin::test
