#pragma once

// The cloud client's errors. Siblings, not a hierarchy: catching one never catches another.

#include <stdexcept>
#include <string>

namespace quorin::common::cloud {

// The transport failed (no connection, TLS failure, time-out...); the message is its text.
class CloudCommunicationException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The service answered with an error, or with a JSON body that cannot be read ("INVALID_JSON").
class CloudResponseException : public std::runtime_error {
public:
    CloudResponseException(std::string code, const std::string& message)
        : std::runtime_error(message), code_(std::move(code)) {}

    const std::string& code() const { return code_; }

private:
    std::string code_;
};

// The general cloud error that the download operations catch last.
class CloudException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace quorin::common::cloud
