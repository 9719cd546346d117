#pragma once

// Why a transfer failed, in words a user understands: libcurl's codes sorted in one place. The
// proxy dialog shows these to people who must decide whether a proxy is the cure.

#include <curl/curl.h>

#include <string>

namespace quorin::common::cloud {

struct TransferFailure {
    CURLcode code = CURLE_OK;
    // The status a proxy answered CONNECT with; 0 when there was no CONNECT or no answer.
    long proxyConnectStatus = 0;
    bool throughProxy = false;
};

// Empty for CURLE_OK and for codes with no plainer words than libcurl's own message.
std::string plainWords(const TransferFailure& failure);

// The text a failed transfer reports: the plain words with libcurl's message after them, or
// libcurl's message alone.
std::string failureText(const TransferFailure& failure, const std::string& curlMessage);

}  // namespace quorin::common::cloud
