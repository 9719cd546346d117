#pragma once

// Process-wide libcurl state shared by every connection: the one-time global set-up, one share
// handle (connection cache, TLS sessions, DNS cache) so that consecutive requests to a host reuse
// its connection instead of paying a TLS handshake each, and the limits that keep a stalled
// transfer from hanging forever.

#include <curl/curl.h>

namespace quorin::common::cloud {

// Runs curl_global_init(CURL_GLOBAL_ALL) once per process, before the first handle is made.
void ensureCurlGlobalInit();

// The share handle, or null while sharing is switched off.
CURLSH* sharedCurlState();
// A second share handle for transfers that a multi handle drives: TLS sessions and the DNS cache
// only. Their connections stay in the multi handle's own cache, where its limits and HTTP/2
// multiplexing apply; libcurl does not support one connection cache used by a multi handle and
// by easy handles at once. Null while sharing is switched off.
CURLSH* sessionSharedCurlState();
// On by default. Switching it off (for comparison in benchmarks) affects transfers started later.
void setConnectionSharing(bool enabled);

struct TransferLimits {
    long connectTimeoutSeconds = 30;
    // A transfer slower than this many bytes per second for `lowSpeedSeconds` fails.
    long lowSpeedBytesPerSecond = 1;
    long lowSpeedSeconds = 60;
};

TransferLimits transferLimits();
// For tests, which cannot wait a minute for a stall.
void setTransferLimits(const TransferLimits& limits);

}  // namespace quorin::common::cloud
