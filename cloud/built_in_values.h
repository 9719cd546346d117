#pragma once

// The two values that identify a delivered copy: which file set it downloads, and from where.
// Both are stamped into the program file (see support/deployment_values.h).

#include <string>

namespace quorin::common::cloud {

// The reference id: its 32-character field cut before the first "%".
std::string GetRefId();
// The service's base URL, "https://host[:port]": its 64-character field cut before the first "@".
std::string GetBaseUrl();

}  // namespace quorin::common::cloud
