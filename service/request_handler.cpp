/*
 * Turns each request into one response. handle takes out the two listing paths, which are answered
 * later through FileSets::list, and sends everything else through answerAtOnce and route on the
 * calling thread. A listing request must first pass listedRefid's checks of Basic auth, query and
 * reference id; the callback then turns the ListingResult into JSON, 404, 503 with Retry-After, or
 * 500. A file request decodes and checks the reference id and the name, opens the file, applies
 * Range and If-Range, and returns a FileResponse that streams from the descriptor. Exceptions
 * become a logged 500 through failedRequest.
 */
#include "service/request_handler.h"

#include <exception>
#include <stdexcept>

#include "service/access_log.h"
#include "service/http_date.h"
#include "service/json_text.h"
#include "service/listing_json.h"
#include "service/names.h"
#include "service/range.h"
#include "service/url_text.h"

namespace quorin::service {
namespace {

// Sent in WWW-Authenticate with every 401, so that a client asks for Basic credentials; the
// charset parameter asks for them in UTF-8.
constexpr std::string_view kRealm = "Basic realm=\"Zelto cloud service\", charset=\"UTF-8\"";
constexpr std::string_view kFilePrefix = "/dl/file/";
constexpr std::string_view kListingPath = "/dl/files";
constexpr std::string_view kSignaturePath = "/dl/files.sig";
// Long enough for a large file's digests to be computed meanwhile, short enough that a
// customer does not give up first.
constexpr std::string_view kListingRetrySeconds = "10";

TextResponse textResponse(http::status status, std::string_view contentType, std::string body) {
    // 11 is HTTP/1.1 in Beast's version numbering.
    TextResponse response(status, 11);
    response.set(http::field::content_type, contentType);
    response.body() = std::move(body);
    // Sets Content-Length from the body just stored, so the body must be in place first.
    response.prepare_payload();
    return response;
}

// The parameter `name` of `parameters`, or empty when missing.
std::string_view parameter(const std::map<std::string, std::string>& parameters,
                           const std::string& name) {
    const auto found = parameters.find(name);
    // A missing parameter and an empty one look alike here. That is why listedRefid checks
    // machineid with count() instead.
    return found == parameters.end() ? std::string_view() : std::string_view(found->second);
}

// The answer to a request that failed on the service's side; the reason goes to the log only.
TextResponse failedRequest(std::string_view target, const std::exception& error) {
    logMessage("failed " + printable(loggedTarget(target)) + ": " + printable(error.what()),
               LogLevel::Error);
    return errorResponse(http::status::internal_server_error, tokens::kInternalError,
                         "the service could not answer this request; its log tells why");
}

// The listing, or its signature document: the two come together from the listings, so a
// signature always matches the listing served with it.
TextResponse listingResponse(ListingResult result, const std::string& target, bool signature) {
    try {
        switch (result.status) {
            case ListingResult::Status::Listed: {
                // A reference to the shared string. textResponse takes its body by value, so *body
                // is copied and the shared listing stays as it is for other requests.
                const std::shared_ptr<const std::string>& body =
                    signature ? result.signature : result.body;
                if (!body) {
                    // A Listed result without the document that was asked for becomes a 500
                    // through the catch below.
                    throw std::runtime_error("the listing came without its signature");
                }
                TextResponse response = textResponse(http::status::ok, "application/json", *body);
                response.set(http::field::cache_control, "no-store");
                return response;
            }
            case ListingResult::Status::UnknownSet:
                return errorResponse(http::status::not_found, tokens::kUnknownRefId,
                                     "there is no file set for this reference id");
            case ListingResult::Status::NotReady: {
                TextResponse response = errorResponse(
                    http::status::service_unavailable, tokens::kServiceBusy,
                    "the digests of this file set are being computed; ask again shortly");
                response.set(http::field::retry_after, kListingRetrySeconds);
                return response;
            }
            case ListingResult::Status::Failed:
                // Rethrows the stored failure so that the handlers below can log an OverridesError
                // apart from any other exception.
                std::rethrow_exception(result.error);
        }
    } catch (const OverridesError& error) {
        logMessage("bad overrides: " + printable(error.what()), LogLevel::Error);
        return errorResponse(http::status::internal_server_error, tokens::kInternalError,
                             "the overrides file of this file set is not valid; the log tells why");
    } catch (const std::exception& error) {
        return failedRequest(target, error);
    }
    // Reached only for a status outside the four cases, since every case returns or throws.
    return failedRequest(target, std::runtime_error("the listing ended without a result"));
}

RangeDecision rangeFor(const Request& request, const OpenedFile& file) {
    const auto range = request.find(http::field::range);
    if (range == request.end()) {
        // The default decision is Whole, a plain 200.
        return {};
    }
    const auto ifRange = request.find(http::field::if_range);
    // When If-Range no longer matches the file's etag or modification time, the client's partial
    // copy is stale, so the Range header is dropped and the whole file goes out. An If-Range
    // without Range has no effect, since Range is checked first.
    if (ifRange != request.end() && !ifRangeMatches(ifRange->value(), file.etag, file.modified)) {
        return {};
    }
    return decideRange(range->value(), file.size);
}

TextResponse unsatisfiable(std::uint64_t size) {
    TextResponse response =
        errorResponse(http::status::range_not_satisfiable, tokens::kRangeNotSatisfiable,
                      "the requested range lies beyond the end of the file");
    response.set(http::field::content_range, "bytes */" + std::to_string(size));
    return response;
}

FileResponse fileResponse(OpenedFile file, const RangeDecision& decision) {
    const bool partial = decision.kind == RangeKind::Partial;
    FileResponse response(partial ? http::status::partial_content : http::status::ok, 11);
    response.set(http::field::content_type, "application/octet-stream");
    response.set(http::field::accept_ranges, "bytes");
    response.set(http::field::etag, file.etag);
    response.set(http::field::last_modified, formatHttpDate(file.modified));
    if (partial) {
        // A range of 0-99 on a 1000-byte file gives "bytes 0-99/1000", and the body length below
        // becomes 100.
        response.set(http::field::content_range, "bytes " + std::to_string(decision.range.first) +
                                                     "-" + std::to_string(decision.range.last) +
                                                     "/" + std::to_string(file.size));
    }
    response.body().offset = partial ? decision.range.first : 0;
    response.body().length = partial ? decision.range.length() : file.size;
    // The descriptor moves into the body, so from here the response owns it; this is why `file` is
    // taken by value.
    response.body().fd = std::move(file.fd);
    response.prepare_payload();
    return response;
}

}  // namespace

TextResponse errorResponse(http::status status, std::string_view token, std::string_view message) {
    return textResponse(status, "application/json", jsonError(token, message));
}

// fileSets_ is kept by reference and must outlive the handler.
RequestHandler::RequestHandler(FileSets& fileSets, std::optional<BasicAuth> auth,
                               const Metrics* metrics)
    : fileSets_(fileSets), auth_(std::move(auth)), metrics_(metrics) {}

void RequestHandler::handle(const Request& request, Completion completion) const {
    const Target parts = splitTarget(request.target());
    // HEAD counts as a read, so it reaches the listings exactly as GET does.
    const bool read = request.method() == http::verb::get || request.method() == http::verb::head;
    if (read && parts.path == kListingPath) {
        listing(request, parts.query, false, std::move(completion));
        return;
    }
    // Without signing, "/dl/files.sig" falls through to route. It does not start with "/dl/file/",
    // so the answer is 404.
    if (read && parts.path == kSignaturePath && fileSets_.signsListings()) {
        listing(request, parts.query, true, std::move(completion));
        return;
    }
    // Everything else, including a listing path under another method, which route refuses with
    // 405.
    completion(answerAtOnce(request));
}

Response RequestHandler::answerAtOnce(const Request& request) const {
    try {
        return route(request);
    } catch (const std::exception& error) {
        return failedRequest(request.target(), error);
    }
}

Response RequestHandler::route(const Request& request) const {
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        TextResponse response =
            errorResponse(http::status::method_not_allowed, tokens::kMethodNotAllowed,
                          "only GET and HEAD are served");
        response.set(http::field::allow, "GET, HEAD");
        return response;
    }
    const std::string_view target = request.target();
    // Targets in absolute form or "*" get a 400 here.
    if (!target.starts_with('/')) {
        return errorResponse(http::status::bad_request, tokens::kBadRequest,
                             "the request target must be a path");
    }
    const Target parts = splitTarget(target);
    if (parts.path == "/") {
        return textResponse(http::status::ok, "text/plain; charset=utf-8", "Zelto cloud service\n");
    }
    if (parts.path == "/healthz") {
        return textResponse(http::status::ok, "text/plain; charset=utf-8", "ok");
    }
    // Without metrics this path falls through to the 404 below.
    if (parts.path == "/metrics" && metrics_ != nullptr) {
        return textResponse(http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                            metrics_->render());
    }
    if (parts.path.starts_with(kFilePrefix)) {
        // What remains is "<refid>/<name>", still percent-encoded.
        return file(request, parts.path.substr(kFilePrefix.size()));
    }
    return errorResponse(http::status::not_found, tokens::kNotFound, "no such path");
}

void RequestHandler::listing(const Request& request, std::string_view query, bool signature,
                             Completion completion) const {
    std::variant<TextResponse, std::string> refid;
    try {
        refid = listedRefid(request, query);
    } catch (const std::exception& error) {
        // An exception while checking the request becomes a 500 sent at once, and the file sets
        // are never asked.
        refid = failedRequest(request.target(), error);
    }
    if (auto* refusal = std::get_if<TextResponse>(&refid)) {
        completion(std::move(*refusal));
        return;
    }
    // The target is copied into a std::string because request.target() is a view into the request,
    // and the callback may run later on a thread of the listings.
    fileSets_.list(
        std::get<std::string>(refid),
        [completion, target = std::string(request.target()), signature](ListingResult result) {
            completion(listingResponse(std::move(result), target, signature));
        });
}

std::variant<TextResponse, std::string> RequestHandler::listedRefid(const Request& request,
                                                                    std::string_view query) const {
    if (!auth_) {
        return errorResponse(http::status::forbidden, tokens::kListingDisabled,
                             "this service has no password set and lists no file sets");
    }
    // A missing Authorization header reads as an empty value here.
    if (!auth_->accepts(request[http::field::authorization])) {
        TextResponse response = errorResponse(http::status::unauthorized, tokens::kUnauthorized,
                                              "a valid user name and password are required");
        response.set(http::field::www_authenticate, kRealm);
        return response;
    }
    const auto parameters = parseQuery(query);
    if (!parameters) {
        return errorResponse(http::status::bad_request, tokens::kBadRequest,
                             "the query string is malformed");
    }
    const std::string_view refid = parameter(*parameters, "refid");
    // An empty machineid is the downloader's answer when it cannot keep an identifier on the
    // machine: such a customer is served like any other. The parameter itself must be there.
    if (refid.empty() || parameters->count("machineid") == 0) {
        return errorResponse(http::status::bad_request, tokens::kMissingParameter,
                             "the parameters refid and machineid are required");
    }
    if (!isSafeRefId(refid)) {
        return errorResponse(http::status::bad_request, tokens::kInvalidRefId,
                             "a reference id consists of letters, digits, '-' and '_'");
    }
    return std::string(refid);
}

Response RequestHandler::file(const Request& request, std::string_view rest) const {
    const std::size_t slash = rest.find('/');
    // The split is made on the encoded text and needs exactly one slash: "R/a.bin" passes, while
    // "R" and "R/sub/a.bin" are refused.
    if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) {
        return errorResponse(http::status::bad_request, tokens::kInvalidName,
                             "a file path is /dl/file/<reference id>/<file name>");
    }
    const auto refid = percentDecode(rest.substr(0, slash), false);
    if (!refid || !isSafeRefId(*refid)) {
        return errorResponse(http::status::bad_request, tokens::kInvalidRefId,
                             "a reference id consists of letters, digits, '-' and '_'");
    }
    const auto name = percentDecode(rest.substr(slash + 1), false);
    if (!name || !isSafeFileName(*name)) {
        return errorResponse(http::status::bad_request, tokens::kInvalidName,
                             "the file name is not a plain file name");
    }
    auto opened = fileSets_.open(*refid, *name);
    if (!opened) {
        // A failed open is told apart by asking whether the set exists: an unknown set and an
        // unknown file are both 404, but with different tokens.
        return fileSets_.exists(*refid)
                   ? errorResponse(http::status::not_found, tokens::kUnknownFile,
                                   "there is no such file in this file set")
                   : errorResponse(http::status::not_found, tokens::kUnknownRefId,
                                   "there is no file set for this reference id");
    }
    const RangeDecision decision = rangeFor(request, *opened);
    // The opened file is dropped here, and the 416 carries the size.
    if (decision.kind == RangeKind::Unsatisfiable) {
        return unsatisfiable(opened->size);
    }
    return fileResponse(std::move(*opened), decision);
}

}  // namespace quorin::service
