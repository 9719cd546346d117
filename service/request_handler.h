#pragma once

// What the service answers, request by request, apart from the connection it came on:
//
//   GET /                                       200, a short text: the service is reachable
//   GET /dl/files?machineid=M&refid=R           the listing of file set R, Basic auth required
//   GET /dl/files.sig?machineid=M&refid=R       its signature, when the service has a signing key
//   GET /dl/file/<refid>/<name>                 the file, whole or one byte range
//   GET /healthz                                200 "ok": for load balancers, costs nothing
//   GET /metrics                                the counters in Prometheus' text format
//
// HEAD is answered like GET without the body. Errors are JSON {"token", "message"}.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "service/basic_auth.h"
#include "service/file_body.h"
#include "service/file_sets.h"
#include "service/metrics.h"

namespace quorin::service {

namespace http = boost::beast::http;

using Request = http::request<http::empty_body>;
using TextResponse = http::response<http::string_body>;
using FileResponse = http::response<FileBody>;
using Response = std::variant<TextResponse, FileResponse>;

// Error tokens, one per kind of failure the downloader may want to tell apart.
namespace tokens {
inline constexpr std::string_view kBadRequest = "BAD_REQUEST";
inline constexpr std::string_view kMissingParameter = "MISSING_PARAMETER";
inline constexpr std::string_view kInvalidRefId = "INVALID_REFID";
inline constexpr std::string_view kInvalidName = "INVALID_NAME";
inline constexpr std::string_view kUnauthorized = "UNAUTHORIZED";
inline constexpr std::string_view kListingDisabled = "LISTING_DISABLED";
inline constexpr std::string_view kUnknownRefId = "UNKNOWN_REFID";
inline constexpr std::string_view kUnknownFile = "UNKNOWN_FILE";
inline constexpr std::string_view kNotFound = "NOT_FOUND";
inline constexpr std::string_view kMethodNotAllowed = "METHOD_NOT_ALLOWED";
inline constexpr std::string_view kRangeNotSatisfiable = "RANGE_NOT_SATISFIABLE";
inline constexpr std::string_view kHeaderTooLarge = "HEADER_TOO_LARGE";
inline constexpr std::string_view kInternalError = "INTERNAL_ERROR";
inline constexpr std::string_view kServiceBusy = "SERVICE_BUSY";
}  // namespace tokens

// A JSON error reply.
TextResponse errorResponse(http::status status, std::string_view token, std::string_view message);

class RequestHandler {
  public:
    // Without `auth` the listing is refused with 403: the service then only serves files.
    // Without `metrics` /metrics is not served; it must outlive the handler. When the file sets
    // sign their listings, "/dl/files.sig" answers the listing's signature document, under the
    // same authentication and checks as the listing; otherwise that path is 404.
    RequestHandler(FileSets& fileSets, std::optional<BasicAuth> auth,
                   const Metrics* metrics = nullptr);

    using Completion = std::function<void(Response)>;

    // Answers `request` by calling `completion` once with the response: at once, on this
    // thread, except for a listing not built yet, which is answered later from a thread of the
    // listings (at the latest after their patience, with 503 and Retry-After if it is still
    // not ready). Never throws: a failure inside becomes a 500 reply and a log line.
    void handle(const Request& request, Completion completion) const;

  private:
    Response answerAtOnce(const Request& request) const;
    Response route(const Request& request) const;
    // The listing, or its signature document.
    void listing(const Request& request, std::string_view query, bool signature,
                 Completion completion) const;
    // The reference id a listing request asks for, or the reply that refuses it.
    std::variant<TextResponse, std::string> listedRefid(const Request& request,
                                                        std::string_view query) const;
    Response file(const Request& request, std::string_view rest) const;

    FileSets& fileSets_;
    std::optional<BasicAuth> auth_;
    const Metrics* metrics_;
};

}  // namespace quorin::service
