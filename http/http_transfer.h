#pragma once

// The transport's state for one transfer on one libcurl easy handle: the options, the libcurl
// callbacks' context and how the handler learns the end. The same state serves a blocking
// transfer (run(), for HttpConnection::execute) and one that a multi handle drives (prepare(),
// then end() once the multi handle reports it done; see HttpTransferPool). Its destructor resets
// the handle and frees what the transfer allocated, on every way out; a handle in a multi handle
// must have been removed from it first.

#include <curl/curl.h>

#include <array>
#include <boost/shared_ptr.hpp>
#include <exception>
#include <memory>
#include <string>

#include "http/http_credential.h"
#include "http/http_request.h"
#include "http/http_response.h"

namespace quorin::common::cloud {

class HttpTransfer {
public:
    HttpTransfer(CURL* handle, std::string baseUrl, std::shared_ptr<HttpRequest> request);
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    // Sets the options, performs the transfer and tells the handler how it ended.
    void run(const boost::shared_ptr<HttpCredential>& defaultCredential);

    // Who performs the handle: curl_easy_perform, or a multi handle along with other transfers.
    enum class Driver { Easy, Multi };

    // Sets every option of the request on the handle, which is then ready to be performed. A
    // multi-driven transfer speaks HTTP/2 where the host offers it and libcurl can (waiting for
    // a connection that multiplexes rather than opening one more), and keeps its connections in
    // the multi handle's cache (see sessionSharedCurlState).
    void prepare(const boost::shared_ptr<HttpCredential>& defaultCredential,
                 Driver driver = Driver::Easy);
    // After the handle was performed with `result`: rethrows the first exception a callback
    // caught, else tells the handler how the transfer ended (what the handler throws passes on).
    void end(CURLcode result);

    CURL* handle() const { return handle_; }

private:
    enum Direction { Upload = 1, Download = 2 };

    void setCallbackOptions();
    void setConnectionOptions(Driver driver);
    void setCredentialOptions(const boost::shared_ptr<HttpCredential>& defaultCredential);
    std::string prepareMethod(std::string url);
    void setProxyOption(const std::string& url);
    void finish(CURLcode result);

    // libcurl callbacks. Exceptions never cross them: the first one is kept and rethrown by run()
    // once libcurl has returned.
    static std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
    static int onProgress(void* self, curl_off_t downloadTotal, curl_off_t downloadNow,
                          curl_off_t uploadTotal, curl_off_t uploadNow);
    static std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* self);
    static int onTrace(CURL* handle, curl_infotype type, char* data, std::size_t size, void* self);

    void headerLine(std::string line);
    std::size_t readBody(char* buffer, std::size_t capacity);

    template <typename Callback>
    auto guarded(Callback&& callback, decltype(callback()) onException) noexcept;

    CURL* handle_;
    bool throughProxy_ = false;
    std::string baseUrl_;
    std::shared_ptr<HttpRequest> request_;
    std::shared_ptr<HttpResponse> response_;
    std::shared_ptr<HttpHandler> handler_;
    Direction direction_ = Upload;
    std::array<char, CURL_ERROR_SIZE> errorBuffer_{};
    curl_slist* headerList_ = nullptr;
    std::exception_ptr pendingException_;
};

}  // namespace quorin::common::cloud
