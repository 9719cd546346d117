/*
 * Wraps one easy handle. Each execute builds an HttpTransfer on it and runs it synchronously, and
 * the transfer's destructor resets the handle's options.
 */
#include "http/http_connection.h"

#include "http/curl_environment.h"
#include "http/http_transfer.h"

namespace quorin::common::cloud {

HttpConnection::HttpConnection(std::string baseUrl) : baseUrl_(std::move(baseUrl)) {
    // Global init must come before curl_easy_init. A failed init leaves handle_ null, which the
    // destructor checks.
    ensureCurlGlobalInit();
    handle_ = curl_easy_init();
}

HttpConnection::~HttpConnection() {
    if (handle_ != nullptr) {
        curl_easy_cleanup(handle_);
    }
}

void HttpConnection::execute(std::shared_ptr<HttpRequest> request) {
    HttpTransfer transfer(handle_, baseUrl_, std::move(request));
    transfer.run(defaultCredential_);
}

void HttpConnection::setDefaultCredential(boost::shared_ptr<HttpCredential> credential) {
    defaultCredential_ = std::move(credential);
}

}  // namespace quorin::common::cloud
