#pragma once

// Values that an installation supplies without a rebuild: each lies in the program file as a
// fixed-width field right after a unique marker, and tools/stamp writes a delivered copy with the
// fields filled in. A field's value is its text cut before the first fill character; an
// unstamped program has every field full of fill characters, so every value is empty.
//
// The password is a secret: it must never be logged or shown.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorin::common::cloud {

enum class DeploymentField {
    RefId,             // the file set's reference id
    BaseUrl,           // the cloud service, "https://host[:port]"
    UserName,          // Basic-auth user of the file-list request; empty means "admin"
    Password,          // Basic-auth password, 40 letters and digits
    OwnHostMarker,     // a fragment of the service's own domain; its file URLs are never resumed
    ProxyHelpAddress,  // where the proxy dialog sends users for help
    ListingKey,        // the maker's public key, "ed25519:<Base64>"; empty: listings unsigned
};

struct FieldLayout {
    DeploymentField field;
    std::string_view name;  // also the stamp tool's option name
    std::size_t width;
    char fill;
};

// Every field's layout, in DeploymentField order.
const std::array<FieldLayout, 7>& deploymentFields();
const FieldLayout& fieldLayout(DeploymentField field);

// The unique text that stands right before the field in the program file.
std::string markerText(const FieldLayout& layout);

// The stamped value of `field` in the running program.
std::string deploymentValue(DeploymentField field);

// Makes deploymentValue(field) answer `value` instead of the stamped text (nullopt: the stamped
// text again). For tests that run in-process, where no stamp tool can reach.
void overrideDeploymentValue(DeploymentField field, std::optional<std::string> value);

// A field's text cut before the first `fill`; the whole text when there is none.
std::string cutAtFill(std::string_view fieldText, char fill);

}  // namespace quorin::common::cloud
