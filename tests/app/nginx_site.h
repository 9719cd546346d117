#pragma once

// Debian's nginx serving a published tree (quorin-cloud-service --publish) with the site
// configuration the repository ships, packaging/nginx/quorin-file-sets.conf, read as it is: only
// the values its comments tell a maker to set are replaced, each found exactly once (a change of
// the shipped file that moves one of them fails the test rather than going untested). A small
// nginx.conf of the test's own includes it, with the process's files (pid, logs, temporary
// folders) in the test's folder, in the foreground, with one worker. Nothing of the project
// answers a request.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/test_util/owned_process.h"

namespace quorin::test {

struct NginxSiteSettings {
    std::filesystem::path tree;          // OUT of --publish: the site's root
    std::filesystem::path passwordFile;  // the htpasswd file
    std::filesystem::path certificate;   // chain for 127.0.0.1, PEM
    std::filesystem::path key;
    // Directives for the http block around the site, e.g. "limit_rate 1m;".
    std::string httpDirectives;
    // Offer HTTP/2 beside HTTP/1.1 on the site's port, as a maker may switch it on.
    bool http2 = false;
};

class NginxSite {
  public:
    // Starts nginx on a free loopback port; its files go to `folder` (made when missing).
    // Returns once it listens; throws std::runtime_error with its error log when it cannot.
    NginxSite(std::filesystem::path folder, NginxSiteSettings settings);
    NginxSite(const NginxSite&) = delete;
    NginxSite& operator=(const NginxSite&) = delete;
    ~NginxSite();

    std::uint16_t port() const { return port_; }
    std::string baseUrl() const;  // "https://127.0.0.1:PORT"
    // The site's access log so far, in the shipped format (it shows each request's Range).
    std::string accessLog() const;
    std::string errorLog() const;

  private:
    bool start();

    std::filesystem::path folder_;
    NginxSiteSettings settings_;
    std::optional<OwnedProcess> process_;
    std::uint16_t port_ = 0;
};

// One line of the shipped access log format.
struct AccessLogLine {
    std::string method;
    std::string target;  // as requested, escapes included
    int status = 0;
    std::uint64_t bodyBytes = 0;
    std::string range;  // the Range header, "-" when there was none
    std::string protocol;  // "HTTP/1.1", "HTTP/2.0"
};

// The lines of `log` whose target starts with `targetPrefix`, oldest first.
std::vector<AccessLogLine> accessLogLines(const std::string& log, const std::string& targetPrefix);

}  // namespace quorin::test
