#pragma once

// A small libcurl client for talking to the service in tests: one easy handle, reused across
// requests so that connections are kept alive as the downloader's are.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorin::test {

struct HttpReply {
    CURLcode result = CURLE_OK;
    std::string error;  // libcurl's text when result is not CURLE_OK
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case, of the last header block
    std::string body;

    std::string header(const std::string& lowerCaseName) const;
};

struct RequestOptions {
    bool authenticate = false;
    std::string user;
    std::string password;
    std::vector<std::string> headers;  // extra "Name: value" lines
    bool head = false;
    std::string method;           // another method than GET, e.g. "POST"
    std::string requestTarget;    // sent instead of the URL's path and query, as it is
    std::int64_t resumeFrom = 0;  // the transport's resume, as the downloader uses it
    // Stop reading this long once the first bytes of the body came, as a client that stalls.
    std::chrono::milliseconds stallAfterFirstBytes{0};
};

class HttpsClient {
  public:
    // Trusts only the certificates in `caFile`.
    explicit HttpsClient(std::string caFile);

    // Sends the path of `url` exactly as given (no "../" squashing), so tests can try paths
    // that a browser would tidy up.
    HttpReply get(const std::string& url, const RequestOptions& options = {});

  private:
    struct HandleDeleter {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };

    std::string caFile_;
    std::unique_ptr<CURL, HandleDeleter> handle_;
};

// 32 lower-case hex digits.
std::string md5Hex(const std::string& data);
// 64 lower-case hex digits.
std::string sha256Hex(const std::string& data);

}  // namespace quorin::test
