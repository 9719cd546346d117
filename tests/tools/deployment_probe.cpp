// Test helper: prints the deployment values it finds in its own program file, one per line, as
// "name=value". The password is not printed; "password-matches=yes|no" compares it with the
// first argument instead.

#include <iostream>
#include <string>

#include "cloud/built_in_values.h"
#include "http/http_credential.h"
#include "support/deployment_values.h"

using namespace quorin::common::cloud;

int main(int argc, char** argv) {
    std::cout << "refid=" << GetRefId() << '\n'
              << "base-url=" << GetBaseUrl() << '\n'
              << "own-host-marker=" << deploymentValue(DeploymentField::OwnHostMarker) << '\n'
              << "proxy-help-address=" << deploymentValue(DeploymentField::ProxyHelpAddress) << '\n'
              << "listing-key=" << deploymentValue(DeploymentField::ListingKey) << '\n';
    const auto credential = makeDefaultCredential();
    if (!credential) {
        std::cout << "credential=none\n";
        return 0;
    }
    std::cout << "credential-user=" << credential->userName() << '\n'
              << "password-matches=" << (argc > 1 && credential->password() == argv[1] ? "yes" : "no")
              << '\n';
    return 0;
}
