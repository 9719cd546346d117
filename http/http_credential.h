#pragma once

// A user name and password for HTTP Basic authentication.

#include <boost/shared_ptr.hpp>
#include <string>

namespace quorin::common::cloud {

class HttpCredential {
public:
    HttpCredential(std::string userName, std::string password);

    const std::string& userName() const { return userName_; }
    const std::string& password() const { return password_; }
    // "user:password", the form libcurl takes for Basic authentication. Never log it.
    std::string userPassword() const;

private:
    std::string userName_;
    std::string password_;
};

// The installation's credential for the file-list request: the stamped user name (default
// "admin") and password. Made afresh at every call; empty when no password was stamped.
boost::shared_ptr<HttpCredential> makeDefaultCredential();

}  // namespace quorin::common::cloud
