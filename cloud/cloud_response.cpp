#include "cloud/cloud_response.h"

#include <fstream>

#include "cloud/cloud_errors.h"
#include "support/json/reader.h"

namespace quorin::common::cloud {
namespace {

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

bool CloudResponse::progress(ProgressKind kind, std::int64_t now, std::int64_t total, std::string text) {
    return monitor_ ? monitor_->progress(kind, now, total, std::move(text)) : true;
}

void CloudResponse::onHeaders(std::shared_ptr<HttpResponse> response) {
    statusCode_ = response->status;
    if (response->getContentType().find("application/json") != std::string::npos) {
        // Data collected after an earlier header block (a redirect's body) is dropped.
        jsonBuffer_ = std::make_shared<std::stringstream>();
    }
}

bool CloudResponse::bodyGoesToOutput() const {
    return output_ && statusCode_ >= 200 && statusCode_ <= 299;
}

bool CloudResponse::onData(std::shared_ptr<std::vector<unsigned char>> chunk) {
    const auto* bytes = reinterpret_cast<const char*>(chunk->data());
    const auto size = static_cast<std::streamsize>(chunk->size());
    if (bodyGoesToOutput()) {
        output_->write(bytes, size);
    } else if (jsonBuffer_) {
        jsonBuffer_->write(bytes, size);
    }
    return true;
}

void CloudResponse::onComplete() {
    if (jsonBuffer_ && !bodyGoesToOutput()) {
        parseReply();
    }
    if (auto* file = dynamic_cast<std::ofstream*>(output_.get()); file != nullptr && file->is_open()) {
        file->close();
    }
    progress(Completed, 0, 0, "");
}

void CloudResponse::parseReply() {
    try {
        json::Reader::read(reply_, *jsonBuffer_);
        if (statusCode_ < 400) {
            return;
        }
        const std::string message = static_cast<json::String&>(reply_["message"]);
        const std::string token = static_cast<json::String&>(reply_["token"]);
        const std::string text = token + ": " + message;
        progress(Failed, 0, 0, text);
        throw CloudResponseException(token, text);
    } catch (const json::Reader::ScanException& error) {
        throw CloudResponseException(
            "INVALID_JSON", invalidJsonMessage("ScanException", error.what(), error.position));
    } catch (const json::Reader::ParseException& error) {
        throw CloudResponseException(
            "INVALID_JSON", invalidJsonMessage("ParseException", error.what(), error.tokenBegin));
    } catch (const json::Exception& error) {
        throw CloudResponseException("INVALID_JSON", std::string("JSON Exception: ") + error.what());
    }
}

void CloudResponse::onError(std::string message) { throw CloudCommunicationException(message); }

void CloudResponse::onAborted(std::string message) {
    aborted_ = true;
    if (monitor_) {
        monitor_->progress(Aborted, 0, 0, std::move(message));
    }
}

}  // namespace quorin::common::cloud
