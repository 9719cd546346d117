#pragma once

// The program's HTTP client. An HttpConnection holds one libcurl easy handle and a base URL;
// execute() runs one request synchronously on the calling thread and reports everything to the
// request's handler: progress, each header block, each body chunk, and then exactly one of
// onComplete, onError (after progress kind 5) or onAborted (after progress kind 7).
//
// execute() itself throws only what the handler throws, and boost::bad_lexical_cast ("bad cast")
// for a status line whose code is not a number; in both cases after the transfer is cleaned up,
// and never through libcurl's own frames.
//
// Transfers speak HTTPS and HTTP only: any other scheme in a URL or a redirect fails the
// transfer without reaching anything. Redirects are followed up to 10 hops, and never from
// HTTPS to plain HTTP; an 11th fails the transfer.
//
// Every request first prepares the trusted-root bundle and asks proxy discovery for its URL.
// Connections share libcurl's connection cache process-wide (see curl_environment.h). A
// connection must not be used by two threads at once.

#include <curl/curl.h>

#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>

#include "http/http_credential.h"
#include "http/http_request.h"

namespace quorin::common::cloud {

class HttpConnection {
public:
    explicit HttpConnection(std::string baseUrl);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    void execute(std::shared_ptr<HttpRequest> request);

    const std::string& baseUrl() const { return baseUrl_; }
    // Used when a request that authenticates carries no credential of its own.
    void setDefaultCredential(boost::shared_ptr<HttpCredential> credential);

private:
    CURL* handle_;
    std::string baseUrl_;
    boost::shared_ptr<HttpCredential> defaultCredential_;
};

}  // namespace quorin::common::cloud
