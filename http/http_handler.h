#pragma once

// Receives everything that happens during one HTTP transfer, on the thread that runs it.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "http/http_response.h"
#include "support/progress_monitor.h"

namespace quorin::common::cloud {

class HttpHandler : public ProgressMonitor {
public:
    // progress(): kind 1 (upload) or 2 (download) during the transfer with the request's path as
    // text; false stops the transfer. Kind 5 or 7 right before onError or onAborted.

    // One complete block of response headers; redirects and interim replies give several.
    virtual void onHeaders(std::shared_ptr<HttpResponse> response) = 0;
    // A chunk of body bytes; false stops the transfer, which then fails.
    virtual bool onData(std::shared_ptr<std::vector<unsigned char>> chunk) = 0;
    // The same bytes, lent for the call only: the transport calls this one. Handlers that use
    // the bytes at once override it and save the copy into a chunk of their own, which a large
    // download would otherwise make of every byte.
    virtual bool onBytes(std::span<const unsigned char> bytes) {
        return onData(std::make_shared<std::vector<unsigned char>>(bytes.begin(), bytes.end()));
    }
    // Exactly one of these three ends every transfer that no handler call or status line threw
    // out of.
    virtual void onComplete() = 0;
    virtual void onError(std::string message) = 0;
    virtual void onAborted(std::string message) = 0;
};

}  // namespace quorin::common::cloud
