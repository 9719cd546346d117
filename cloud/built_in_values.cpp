/*
 * Reads the reference id and base URL from the deployment values stamped into the program.
 */
#include "cloud/built_in_values.h"

#include "support/deployment_values.h"

namespace quorin::common::cloud {

std::string GetRefId() { return deploymentValue(DeploymentField::RefId); }

std::string GetBaseUrl() { return deploymentValue(DeploymentField::BaseUrl); }

}  // namespace quorin::common::cloud
