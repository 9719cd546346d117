#pragma once

// The handler of every request to the cloud service. It sends the body of a successful download
// to the caller's output stream, collects any JSON body and parses it at the end, and turns
// failures into the cloud errors:
//   - transport failure: CloudCommunicationException (from onError);
//   - status >= 400 with a JSON body: CloudResponseException, code = the body's "token",
//     message = token + ": " + the body's "message" (after a Failed report to the monitor);
//   - a JSON body that cannot be read: CloudResponseException with code "INVALID_JSON";
//   - a JSON body larger than replySizeLimit(): CloudResponseException "REPLY_TOO_LARGE", raised
//     as the byte beyond the limit arrives, so no more than the limit is ever held in memory;
//   - for downloads (see expectBody): a 2xx reply that is not the range asked for,
//     "RANGE_MISMATCH", raised on its headers before any byte of it is written, and a body
//     longer than allowed, "BODY_TOO_LONG", raised once the allowed bytes are written.
// The last three report Failed with their text to the monitor first; the transport then ends
// the transfer, and HttpConnection::execute throws the exception.
// A status >= 400 without a JSON content type raises nothing: the caller reads statusCode().
// Progress reports are passed on to the optional inner monitor. One instance per request, used
// on one thread.

#include <cstdint>
#include <memory>
#include <span>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "http/http_handler.h"
#include "support/json/elements.h"
#include "support/progress_monitor.h"

namespace quorin::common::cloud {

class CloudResponse : public HttpHandler {
public:
    // For replies whose whole body is JSON.
    explicit CloudResponse(std::shared_ptr<ProgressMonitor> monitor);
    // For downloads: a 2xx body goes to `output`.
    CloudResponse(std::shared_ptr<std::ostream> output, std::shared_ptr<ProgressMonitor> monitor);

    // What a download's body must be: the bytes of the file from `offset` on (the resume point;
    // 0 for a whole file) and no more than `maxBytes` of them (negative: no limit). A 206 reply
    // must then carry a Content-Range starting at `offset`, whose length limits the body too; with
    // an offset above 0 any other 2xx reply is refused.
    void expectBody(std::int64_t offset, std::int64_t maxBytes);

    bool progress(ProgressKind kind, std::int64_t now, std::int64_t total, std::string text) override;
    void onHeaders(std::shared_ptr<HttpResponse> response) override;
    bool onData(std::shared_ptr<std::vector<unsigned char>> chunk) override;
    bool onBytes(std::span<const unsigned char> bytes) override;
    void onComplete() override;
    void onError(std::string message) override;
    void onAborted(std::string message) override;

    // The status of the last header block; 0 before any.
    int statusCode() const { return statusCode_; }
    // The parsed JSON body; empty unless one was parsed.
    const json::Object& reply() const { return reply_; }
    // The JSON body's bytes exactly as received (what a signature covers); empty without one.
    std::string replyText() const { return jsonBuffer_ ? jsonBuffer_->str() : std::string(); }
    // Whether the transfer was stopped by a progress report answering false.
    bool aborted() const { return aborted_; }
    // Whether the reply was refused as not the range asked for ("RANGE_MISMATCH"): the server
    // sends the file from another byte, or whole, so resuming from the same offset would fail
    // the same way again.
    bool rangeMismatch() const { return rangeMismatch_; }
    // The Location of every redirect the transfer followed, in order, as the servers sent them.
    const std::vector<std::string>& redirects() const { return redirects_; }

private:
    bool bodyGoesToOutput() const;
    void checkRange(const HttpResponse& response);
    void writeToOutput(const char* bytes, std::int64_t size);
    void collectReply(const char* bytes, std::int64_t size);
    [[noreturn]] void refuse(const std::string& code, const std::string& text);
    void parseReply();

    int statusCode_ = 0;
    json::Object reply_;
    std::shared_ptr<std::ostream> output_;
    std::shared_ptr<std::stringstream> jsonBuffer_;
    std::int64_t replyBytes_ = 0;
    std::shared_ptr<ProgressMonitor> monitor_;
    std::int64_t offset_ = 0;
    std::int64_t maxBytes_ = -1;
    std::int64_t allowedBytes_ = -1;  // for the current reply's body; negative: no limit
    std::int64_t writtenBytes_ = 0;   // of the current reply's body
    bool aborted_ = false;
    bool rangeMismatch_ = false;
    std::vector<std::string> redirects_;
};

// The most bytes of a JSON reply (a listing, an error body) that are read into memory: 64 MiB,
// room for a listing of several hundred thousand files. Tests lower it.
std::int64_t replySizeLimit();
void setReplySizeLimit(std::int64_t bytes);

}  // namespace quorin::common::cloud
