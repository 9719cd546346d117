#include "http/http_transfer_pool.h"

#include <utility>

#include "http/curl_environment.h"
#include "http/http_transfer.h"

namespace quorin::common::cloud {
namespace {

// HTTP/1.1 carries one request at a time a connection: as many transfers as connections keep
// each busy. Over HTTP/2 a transfer costs a stream, not a connection, and a small file costs
// little more than its round trip, so many at once hide those round trips; 64 stays below the
// streams servers grant a connection (nginx 128, most others 100) and costs a few MiB of buffers.
constexpr std::size_t kMultiplexedTransfers = 64;

}  // namespace

void HttpTransferPool::EasyCleanup::operator()(CURL* handle) const { curl_easy_cleanup(handle); }

void HttpTransferPool::MultiCleanup::operator()(CURLM* multi) const { curl_multi_cleanup(multi); }

HttpTransferPool::HttpTransferPool() {
    ensureCurlGlobalInit();
    multi_.reset(curl_multi_init());
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kHostConnections);
}

HttpTransferPool::~HttpTransferPool() { stopAll(); }

HttpTransferPool::EasyHandle HttpTransferPool::takeHandle() {
    if (idle_.empty()) {
        return EasyHandle(curl_easy_init());
    }
    EasyHandle handle = std::move(idle_.back());
    idle_.pop_back();
    return handle;
}

void HttpTransferPool::start(const std::string& baseUrl, std::shared_ptr<HttpRequest> request,
                             Completion done) {
    EasyHandle handle = takeHandle();
    auto transfer = std::make_unique<HttpTransfer>(handle.get(), baseUrl, std::move(request));
    transfer->prepare(nullptr, HttpTransfer::Driver::Multi);
    CURL* const key = handle.get();
    curl_multi_add_handle(multi_.get(), key);
    running_.emplace(key, Running{std::move(handle), std::move(transfer), std::move(done)});
}

std::size_t HttpTransferPool::capacity() const {
    return multiplexing_ ? kMultiplexedTransfers : static_cast<std::size_t>(kHostConnections);
}

void HttpTransferPool::drive(std::chrono::milliseconds wait) {
    int active = 0;
    curl_multi_perform(multi_.get(), &active);
    if (reportEnded() > 0) {
        return;
    }
    curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    curl_multi_perform(multi_.get(), &active);
    reportEnded();
}

std::size_t HttpTransferPool::reportEnded() {
    std::size_t ended = 0;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
        if (message->msg == CURLMSG_DONE) {
            ++ended;
            // The message goes with the next call into libcurl: its fields are read first.
            reportEnd(message->easy_handle, message->data.result);
        }
    }
    return ended;
}

void HttpTransferPool::reportEnd(CURL* handle, CURLcode result) {
    curl_multi_remove_handle(multi_.get(), handle);
    auto node = running_.extract(handle);
    if (node.empty()) {
        return;
    }
    Running& ended = node.mapped();
    long version = 0;
    if (curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
        version >= CURL_HTTP_VERSION_2_0) {
        multiplexing_ = true;
    }
    std::exception_ptr failure;
    try {
        ended.transfer->end(result);
    } catch (...) {
        failure = std::current_exception();
    }
    Completion done = std::move(ended.done);
    ended.transfer.reset();
    idle_.push_back(std::move(ended.handle));
    done(failure);
}

void HttpTransferPool::stopAll() {
    for (auto& [handle, running] : running_) {
        curl_multi_remove_handle(multi_.get(), handle);
    }
    for (auto& [handle, running] : running_) {
        running.transfer.reset();
        idle_.push_back(std::move(running.handle));
    }
    running_.clear();
}

}  // namespace quorin::common::cloud
