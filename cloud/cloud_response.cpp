/*
 * Receives one HTTP exchange's headers and body, sending the body either to an output stream or,
 * for a JSON reply, to a memory buffer parsed when the transfer completes. expectBody sets the
 * resume offset and byte cap before the transfer. onHeaders then resets the per-block counters,
 * collects redirect targets and checks a resumed file's Content-Range, and onBytes writes or
 * collects each chunk under its limit. Every refusal reports Failed to the optional monitor and
 * throws CloudResponseException, which ends the transfer. onComplete parses the JSON reply and
 * closes a file output.
 */
#include "cloud/cloud_response.h"

#include <atomic>
#include <boost/algorithm/string/predicate.hpp>
#include <charconv>
#include <fstream>
#include <optional>

#include "cloud/cloud_errors.h"
#include "platform/disk_space.h"
#include "support/json/reader.h"

namespace quorin::common::cloud {
namespace {

constexpr std::int64_t kDefaultReplySizeLimit = std::int64_t{64} * 1024 * 1024;
// Atomic so that setReplySizeLimit from another thread takes effect in later collectReply calls
// without a data race.
std::atomic<std::int64_t> replyLimit{kDefaultReplySizeLimit};

// Both ends are inclusive, as in the header: "bytes 100-199/1000" is first 100, last 199, i.e. 100
// bytes.
struct ByteRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
};

// Reads the decimal number at `at`, moving past it.
std::optional<std::int64_t> number(const std::string& text, std::size_t& at) {
    std::int64_t value = 0;
    const char* begin = text.data() + at;
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
    // from_chars accepts a leading minus, so a negative value is rejected here; on failure `at` is
    // left where it was.
    if (error != std::errc() || value < 0) {
        return std::nullopt;
    }
    at += static_cast<std::size_t>(end - begin);
    return value;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"); anything else is no range.
std::optional<ByteRange> parseContentRange(const std::string& value) {
    const std::string unit = "bytes ";
    if (!boost::algorithm::istarts_with(value, unit)) {
        return std::nullopt;
    }
    std::size_t at = value.find_first_not_of(' ', unit.size());
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const auto first = number(value, at);
    if (!first || at >= value.size() || value[at++] != '-') {
        return std::nullopt;
    }
    const auto last = number(value, at);
    if (!last || *last < *first || at >= value.size() || value[at++] != '/') {
        return std::nullopt;
    }
    // The total must be "*" or a number that ends the text exactly; "bytes 0-9/10x" is no range.
    if (value.substr(at) != "*" && (!number(value, at) || at != value.size())) {
        return std::nullopt;
    }
    return ByteRange{*first, *last};
}

// The range of a 206 reply. Header names are compared without case, as libcurl does; several
// Content-Range headers must agree.
std::optional<ByteRange> contentRange(const HttpResponse& response) {
    std::optional<ByteRange> range;
    for (const auto& [name, value] : response.headers) {
        if (!boost::algorithm::iequals(name, "Content-Range")) {
            continue;
        }
        const auto parsed = parseContentRange(value);
        // One unreadable header, or two that name different ranges, makes the whole reply count as
        // having no range.
        if (!parsed || (range && (range->first != parsed->first || range->last != parsed->last))) {
            return std::nullopt;
        }
        range = parsed;
    }
    return range;
}

// Over HTTP/2 header names come in lower case; libcurl compares them without case too.
std::string contentType(const HttpResponse& response) {
    for (const auto& [name, value] : response.headers) {
        if (boost::algorithm::iequals(name, "Content-Type")) {
            return value;
        }
    }
    return {};
}

std::string invalidJsonMessage(const std::string& kind, const std::string& message,
                               const json::TextPosition& at) {
    return "JSON " + kind + ": " + message + ", Line: " + std::to_string(at.line + 1) +
           " Offset: " + std::to_string(at.lineOffset + 1);
}

}  // namespace

CloudResponse::CloudResponse(std::shared_ptr<ProgressMonitor> monitor)
    : monitor_(std::move(monitor)) {}

CloudResponse::CloudResponse(std::shared_ptr<std::ostream> output,
                             std::shared_ptr<ProgressMonitor> monitor)
    : output_(std::move(output)), monitor_(std::move(monitor)) {}

bool CloudResponse::progress(ProgressKind kind, std::int64_t now, std::int64_t total,
                             std::string text) {
    return monitor_ ? monitor_->progress(kind, now, total, std::move(text)) : true;
}

// Must be called before the transfer starts, since onHeaders copies maxBytes_ into the per-block
// allowance.
void CloudResponse::expectBody(std::int64_t offset, std::int64_t maxBytes) {
    offset_ = offset;
    maxBytes_ = maxBytes;
}

void CloudResponse::onHeaders(std::shared_ptr<HttpResponse> response) {
    statusCode_ = response->status;
    // Redirects make several header blocks per transfer, so the allowance and written count start
    // again for each one.
    allowedBytes_ = maxBytes_;
    writtenBytes_ = 0;
    if (statusCode_ >= 300 && statusCode_ <= 399) {
        for (const auto& [name, value] : response->headers) {
            if (boost::algorithm::iequals(name, "Location")) {
                redirects_.push_back(value);
            }
        }
    }
    if (contentType(*response).find("application/json") != std::string::npos) {
        // Data collected after an earlier header block (a redirect's body) is dropped.
        jsonBuffer_ = std::make_shared<std::stringstream>();
        replyBytes_ = 0;
    }
    // Only the final 2xx block to an output is range-checked; a 3xx redirect's headers are not.
    if (bodyGoesToOutput()) {
        checkRange(*response);
    }
}

// A 2xx reply is the final one (redirects are 3xx), so this runs before its first body byte.
void CloudResponse::checkRange(const HttpResponse& response) {
    if (statusCode_ != 206) {
        // A plain 200 to a resume would restart the file at byte 0, which appended bytes would
        // corrupt, so it is refused.
        if (offset_ > 0) {
            rangeMismatch_ = true;
            refuse("RANGE_MISMATCH", "Asked for the bytes from " + std::to_string(offset_) +
                                         " on, the server answered " + std::to_string(statusCode_) +
                                         " without that range");
        }
        return;
    }
    const std::optional<ByteRange> range = contentRange(response);
    if (!range || range->first != offset_) {
        rangeMismatch_ = true;
        refuse("RANGE_MISMATCH",
               "Asked for the bytes from " + std::to_string(offset_) +
                   " on, the server answered 206 with " +
                   (range ? "the bytes from " + std::to_string(range->first) + " on"
                          : std::string("no readable Content-Range")));
    }
    const std::int64_t rangeBytes = range->last - range->first + 1;
    if (allowedBytes_ < 0 || rangeBytes < allowedBytes_) {
        allowedBytes_ = rangeBytes;
    }
}

bool CloudResponse::bodyGoesToOutput() const {
    return output_ && statusCode_ >= 200 && statusCode_ <= 299;
}

bool CloudResponse::onData(std::shared_ptr<std::vector<unsigned char>> chunk) {
    return onBytes(std::span<const unsigned char>(chunk->data(), chunk->size()));
}

bool CloudResponse::onBytes(std::span<const unsigned char> chunk) {
    const auto* bytes = reinterpret_cast<const char*>(chunk.data());
    const auto size = static_cast<std::int64_t>(chunk.size());
    if (bodyGoesToOutput()) {
        writeToOutput(bytes, size);
        // An output that can no longer be written (a full disk, an I/O error) stops the
        // transfer: every further byte would be lost, and the caller reports the output's error.
        return output_->good();
    }
    if (jsonBuffer_) {
        collectReply(bytes, size);
    }
    return true;
}

// What fits is written before the refusal, so that a file keeps every byte it was allowed and
// stays resumable and verifiable.
void CloudResponse::writeToOutput(const char* bytes, std::int64_t size) {
    // A negative allowance means no cap. With 50 allowed, 40 written and a 20-byte chunk, 10 bytes
    // are written and then the transfer is refused.
    const bool tooLong = allowedBytes_ >= 0 && size > allowedBytes_ - writtenBytes_;
    const std::int64_t accepted = tooLong ? allowedBytes_ - writtenBytes_ : size;
    output_->write(bytes, static_cast<std::streamsize>(accepted));
    writtenBytes_ += accepted;
    if (tooLong) {
        refuse("BODY_TOO_LONG", "The server sent more than the " + std::to_string(allowedBytes_) +
                                    " bytes expected; the transfer is stopped");
    }
}

void CloudResponse::collectReply(const char* bytes, std::int64_t size) {
    const std::int64_t limit = replySizeLimit();
    // Comparing against limit minus the bytes so far avoids overflowing replyBytes_ + size.
    if (size > limit - replyBytes_) {
        jsonBuffer_.reset();
        refuse("REPLY_TOO_LARGE", "The reply of the server is larger than the " +
                                      platform::byteCountText(static_cast<std::uint64_t>(limit)) +
                                      " allowed; it is not read");
    }
    jsonBuffer_->write(bytes, static_cast<std::streamsize>(size));
    replyBytes_ += size;
}

void CloudResponse::refuse(const std::string& code, const std::string& text) {
    progress(Failed, 0, 0, text);
    throw CloudResponseException(code, text);
}

void CloudResponse::onComplete() {
    // A body written to the output was never JSON to parse, even if its type said so.
    if (jsonBuffer_ && !bodyGoesToOutput()) {
        parseReply();
    }
    // Closing flushes the file before Completed is reported, so a reader sees every byte.
    if (auto* file = dynamic_cast<std::ofstream*>(output_.get());
        file != nullptr && file->is_open()) {
        file->close();
    }
    progress(Completed, 0, 0, "");
}

void CloudResponse::parseReply() {
    try {
        json::Reader::read(reply_, *jsonBuffer_);
        // Below 400 the parsed reply is simply kept; error replies are turned into an exception.
        if (statusCode_ < 400) {
            return;
        }
        const std::string message = static_cast<json::String&>(reply_["message"]);
        const std::string token = static_cast<json::String&>(reply_["token"]);
        // A reply that names nothing still says something: its status.
        const std::string text = token.empty() && message.empty()
                                     ? "status " + std::to_string(statusCode_)
                                     : token + ": " + message;
        progress(Failed, 0, 0, text);
        throw CloudResponseException(token, text);
    } catch (const json::Reader::ScanException& error) {
        throw CloudResponseException(
            "INVALID_JSON", invalidJsonMessage("ScanException", error.what(), error.position));
    } catch (const json::Reader::ParseException& error) {
        throw CloudResponseException(
            "INVALID_JSON", invalidJsonMessage("ParseException", error.what(), error.tokenBegin));
    } catch (const json::Exception& error) {
        throw CloudResponseException("INVALID_JSON",
                                     std::string("JSON Exception: ") + error.what());
    }
}

void CloudResponse::onError(std::string message) {
    // Throwing from here ends the transfer with the transport's own message.
    throw CloudCommunicationException(message);
}

std::int64_t replySizeLimit() {
    return replyLimit.load();
}

void setReplySizeLimit(std::int64_t bytes) {
    replyLimit.store(bytes);
}

void CloudResponse::onAborted(std::string message) {
    // Records the abort and tells the monitor, but does not throw: an abort is not treated as a
    // failed reply.
    aborted_ = true;
    if (monitor_) {
        monitor_->progress(Aborted, 0, 0, std::move(message));
    }
}

}  // namespace quorin::common::cloud
