#pragma once

// Several HTTP requests at once, driven on the calling thread by one libcurl multi handle. Each
// request reports to its handler as under HttpConnection::execute (progress, each header block,
// each body chunk, then exactly one of onComplete, onError after progress kind 5, onAborted after
// kind 7); what execute would have thrown (what the handler threw, a "bad cast" status line)
// goes to the request's completion instead, and never through libcurl's frames.
//
// Connections live in the pool's own cache and stay open between transfers (keep-alive), at most
// kHostConnections to one host; where the host speaks HTTP/2 the transfers share a connection as
// streams. Easy handles are kept and reused for later requests. Requests carry no default
// credential. Used by one thread.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/http_request.h"

namespace quorin::common::cloud {

class HttpTransfer;

class HttpTransferPool {
public:
    // Called once a transfer has ended and its handler has heard how. `failure` is what
    // HttpConnection::execute would have thrown, null when nothing was.
    using Completion = std::function<void(std::exception_ptr failure)>;

    static constexpr long kHostConnections = 16;

    HttpTransferPool();
    // Stops what still runs, as stopAll().
    ~HttpTransferPool();
    HttpTransferPool(const HttpTransferPool&) = delete;
    HttpTransferPool& operator=(const HttpTransferPool&) = delete;

    // Starts `request` at `baseUrl` + its path (an empty base for an absolute URL). Throws what
    // preparing it throws (no folder for the trusted roots); then nothing was started.
    void start(const std::string& baseUrl, std::shared_ptr<HttpRequest> request, Completion done);

    std::size_t running() const { return running_.size(); }
    // How many transfers are worth running at once: one a connection until a host has answered
    // over HTTP/2, more after that.
    std::size_t capacity() const;

    // Moves every transfer on; when none ended at once, waits up to `wait` for the network and
    // moves them on again. Calls the completion of each transfer that ended, one after the
    // other. An exception of a completion passes out of drive(): the transfers that did not end
    // go on, and transfers that ended meanwhile are reported by the next drive().
    void drive(std::chrono::milliseconds wait);

    // Stops every running transfer at once. Neither their handlers nor their completions hear of
    // it: the caller knows why.
    void stopAll();

private:
    struct EasyCleanup {
        void operator()(CURL* handle) const;
    };
    struct MultiCleanup {
        void operator()(CURLM* multi) const;
    };
    using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

    // Members in this order: the transfer resets its handle as it goes, before the handle goes.
    struct Running {
        EasyHandle handle;
        std::unique_ptr<HttpTransfer> transfer;
        Completion done;
    };

    EasyHandle takeHandle();
    // Reports the transfers that ended; how many.
    std::size_t reportEnded();
    void reportEnd(CURL* handle, CURLcode result);

    // Declared first, so that it goes last: every easy handle leaves it before.
    std::unique_ptr<CURLM, MultiCleanup> multi_;
    std::vector<EasyHandle> idle_;
    std::map<CURL*, Running> running_;
    bool multiplexing_ = false;
};

}  // namespace quorin::common::cloud
