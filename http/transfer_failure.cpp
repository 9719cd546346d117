/*
 * Turns a failed transfer into words a user can act on. plainWords looks at the proxy's CONNECT
 * status first and then maps a few libcurl codes, and failureText puts libcurl's own message after
 * those words.
 */
#include "http/transfer_failure.h"

namespace quorin::common::cloud {

std::string plainWords(const TransferFailure& failure) {
    // A CONNECT answer of 300 or more wins over the code, so a proxy answering 407 gives "the
    // proxy refused the connection (status 407)" whatever code libcurl reported.
    if (failure.proxyConnectStatus >= 300) {
        return "the proxy refused the connection (status " +
               std::to_string(failure.proxyConnectStatus) + ")";
    }
    switch (failure.code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "the server's name could not be resolved";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "the proxy's name could not be resolved";
        case CURLE_COULDNT_CONNECT:
            // Which side is named depends only on throughProxy, because through a proxy the
            // connection that failed was the one to the proxy.
            return failure.throughProxy ? "the proxy refused the connection or could not be reached"
                                        : "the server refused the connection or could not be reached";
        case CURLE_PROXY:
            return "the proxy refused the connection";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return "the server's certificate is not trusted";
        case CURLE_SSL_CONNECT_ERROR:
            return "no secure connection could be set up with the server";
        case CURLE_OPERATION_TIMEDOUT:
            return "the connection timed out";
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return "the connection was broken off";
        default:
            // Empty makes failureText fall back to libcurl's message alone.
            return {};
    }
}

std::string failureText(const TransferFailure& failure, const std::string& curlMessage) {
    const std::string plain = plainWords(failure);
    if (plain.empty()) {
        return curlMessage;
    }
    // For example, CURLE_OPERATION_TIMEDOUT with the message "timeout after 5000 ms" gives "the
    // connection timed out (timeout after 5000 ms)". An empty message leaves the plain words
    // alone.
    return curlMessage.empty() ? plain : plain + " (" + curlMessage + ")";
}

}  // namespace quorin::common::cloud
