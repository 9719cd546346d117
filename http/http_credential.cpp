/*
 * Holds a Basic-authentication user name and password, and builds the installation's default
 * credential from deployment values.
 */
#include "http/http_credential.h"

#include <boost/make_shared.hpp>

#include "support/deployment_values.h"

namespace quorin::common::cloud {

HttpCredential::HttpCredential(std::string userName, std::string password)
    : userName_(std::move(userName)), password_(std::move(password)) {}

// For example, "admin" and "pw" give "admin:pw".
std::string HttpCredential::userPassword() const { return userName_ + ":" + password_; }

boost::shared_ptr<HttpCredential> makeDefaultCredential() {
    std::string password = deploymentValue(DeploymentField::Password);
    // With no password this returns an empty pointer, so a request sends no credential unless it
    // carries its own.
    if (password.empty()) {
        return {};
    }
    std::string userName = deploymentValue(DeploymentField::UserName);
    if (userName.empty()) {
        userName = "admin";
    }
    return boost::make_shared<HttpCredential>(std::move(userName), std::move(password));
}

}  // namespace quorin::common::cloud
