#pragma once

// The handler of every request to the cloud service. It sends the body of a successful download
// to the caller's output stream, collects any JSON body and parses it at the end, and turns
// failures into the cloud errors:
//   - transport failure: CloudCommunicationException (from onError);
//   - status >= 400 with a JSON body: CloudResponseException, code = the body's "token",
//     message = token + ": " + the body's "message" (after a Failed report to the monitor);
//   - a JSON body that cannot be read: CloudResponseException with code "INVALID_JSON".
// A status >= 400 without a JSON content type raises nothing: the caller reads statusCode().
// Progress reports are passed on to the optional inner monitor. One instance per request, used
// on one thread.

#include <memory>
#include <ostream>
#include <sstream>
#include <string>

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

    bool progress(ProgressKind kind, std::int64_t now, std::int64_t total, std::string text) override;
    void onHeaders(std::shared_ptr<HttpResponse> response) override;
    bool onData(std::shared_ptr<std::vector<unsigned char>> chunk) override;
    void onComplete() override;
    void onError(std::string message) override;
    void onAborted(std::string message) override;

    // The status of the last header block; 0 before any.
    int statusCode() const { return statusCode_; }
    // The parsed JSON body; empty unless one was parsed.
    const json::Object& reply() const { return reply_; }
    // Whether the transfer was stopped by a progress report answering false.
    bool aborted() const { return aborted_; }

private:
    bool bodyGoesToOutput() const;
    void parseReply();

    int statusCode_ = 0;
    json::Object reply_;
    std::shared_ptr<std::ostream> output_;
    std::shared_ptr<std::stringstream> jsonBuffer_;
    std::shared_ptr<ProgressMonitor> monitor_;
    bool aborted_ = false;
};

}  // namespace quorin::common::cloud
