#pragma once

// How the cloud client turns a transfer's cloud errors into log lines and a plain answer: the
// listing's transfer and every file's share it.

#include <exception>
#include <string>

#include "cloud/cloud_errors.h"
#include "cloud/listed_file.h"
#include "support/logging.h"

namespace quorin::common::cloud {

inline void logReason(const std::exception& error) {
    const std::string reason = error.what();
    if (!reason.empty()) {
        LOG_AT(ERROR) << "  Reason: " << escapedForLog(reason);
    }
}

// Runs `transfer`; logs and answers false for each cloud error, true when nothing was thrown.
// `why` (when given) receives the error's own text.
template <typename Transfer>
bool guardedTransfer(Transfer&& transfer, const std::string& communicationText,
                     const std::string& responseText, const std::string& cloudText,
                     const std::string& unknownText, std::string* why = nullptr) {
    std::string reason;
    try {
        transfer();
        return true;
    } catch (const CloudCommunicationException& error) {
        LOG_AT(ERROR) << communicationText;
        logReason(error);
        reason = error.what();
    } catch (const CloudResponseException& error) {
        LOG_AT(ERROR) << responseText;
        logReason(error);
        reason = error.what();
    } catch (const CloudException& error) {
        LOG_AT(ERROR) << cloudText;
        logReason(error);
        reason = error.what();
    } catch (...) {
        LOG_AT(ERROR) << unknownText;
    }
    if (why != nullptr) {
        *why = reason;
    }
    return false;
}

}  // namespace quorin::common::cloud
