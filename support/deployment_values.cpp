#include "support/deployment_values.h"

#include <mutex>


// The fields. Marker and field are one array so that they stay adjacent in the program file.
// Volatile, so that the compiler cannot fold the unstamped content into the code: values are read
// from the file's bytes at run time. A whole marker text appears nowhere else in the program (the
// layouts below hold only the field names), so the stamp tool finds each exactly once.
#define QUORIN_FIELD_MARKER(name) "<<quorin-deployment-field:" name ">>"

#define QUORIN_REPEAT8(c) c c c c c c c c
#define QUORIN_REPEAT32(c) QUORIN_REPEAT8(c) QUORIN_REPEAT8(c) QUORIN_REPEAT8(c) QUORIN_REPEAT8(c)
#define QUORIN_REPEAT64(c) QUORIN_REPEAT32(c) QUORIN_REPEAT32(c)

namespace {
// Widths: 32, 64, 64, 40, 64, 256 and 64 characters.
[[gnu::used]] volatile const char quorin_field_refid[] =
    QUORIN_FIELD_MARKER("refid") QUORIN_REPEAT32("%");
[[gnu::used]] volatile const char quorin_field_base_url[] =
    QUORIN_FIELD_MARKER("base-url") QUORIN_REPEAT64("@");
[[gnu::used]] volatile const char quorin_field_user[] =
    QUORIN_FIELD_MARKER("user") QUORIN_REPEAT64("\0");
[[gnu::used]] volatile const char quorin_field_password[] =
    QUORIN_FIELD_MARKER("password") QUORIN_REPEAT32("\0") QUORIN_REPEAT8("\0");
[[gnu::used]] volatile const char quorin_field_own_host_marker[] =
    QUORIN_FIELD_MARKER("own-host-marker") QUORIN_REPEAT64("\0");
[[gnu::used]] volatile const char quorin_field_proxy_help_address[] =
    QUORIN_FIELD_MARKER("proxy-help-address") QUORIN_REPEAT64("\0") QUORIN_REPEAT64("\0")
        QUORIN_REPEAT64("\0") QUORIN_REPEAT64("\0");
[[gnu::used]] volatile const char quorin_field_listing_key[] =
    QUORIN_FIELD_MARKER("listing-key") QUORIN_REPEAT64("\0");

// Each array is its marker (without terminator), the field, and the array's own terminator.
static_assert(sizeof quorin_field_refid == sizeof QUORIN_FIELD_MARKER("refid") + 32);
static_assert(sizeof quorin_field_base_url == sizeof QUORIN_FIELD_MARKER("base-url") + 64);
static_assert(sizeof quorin_field_user == sizeof QUORIN_FIELD_MARKER("user") + 64);
static_assert(sizeof quorin_field_password == sizeof QUORIN_FIELD_MARKER("password") + 40);
static_assert(sizeof quorin_field_own_host_marker ==
              sizeof QUORIN_FIELD_MARKER("own-host-marker") + 64);
static_assert(sizeof quorin_field_proxy_help_address ==
              sizeof QUORIN_FIELD_MARKER("proxy-help-address") + 256);
static_assert(sizeof quorin_field_listing_key == sizeof QUORIN_FIELD_MARKER("listing-key") + 64);
}  // namespace

namespace quorin::common::cloud {
namespace {

struct FieldStorage {
    const volatile char* bytes;
    std::size_t size;  // marker and field, without the array's terminator
};

template <std::size_t N>
constexpr FieldStorage storage(const volatile char (&array)[N]) {
    return {array, N - 1};
}

const std::array<FieldStorage, 7> kStorage{
    storage(quorin_field_refid),
    storage(quorin_field_base_url),
    storage(quorin_field_user),
    storage(quorin_field_password),
    storage(quorin_field_own_host_marker),
    storage(quorin_field_proxy_help_address),
    storage(quorin_field_listing_key),
};

const std::array<FieldLayout, 7> kLayouts{
    FieldLayout{DeploymentField::RefId, "refid", 32, '%'},
    FieldLayout{DeploymentField::BaseUrl, "base-url", 64, '@'},
    FieldLayout{DeploymentField::UserName, "user", 64, '\0'},
    FieldLayout{DeploymentField::Password, "password", 40, '\0'},
    FieldLayout{DeploymentField::OwnHostMarker, "own-host-marker", 64, '\0'},
    FieldLayout{DeploymentField::ProxyHelpAddress, "proxy-help-address", 256, '\0'},
    FieldLayout{DeploymentField::ListingKey, "listing-key", 64, '\0'},
};

std::mutex overridesMutex;
std::array<std::optional<std::string>, 7> overrides;

}  // namespace

const std::array<FieldLayout, 7>& deploymentFields() { return kLayouts; }

const FieldLayout& fieldLayout(DeploymentField field) {
    return kLayouts[static_cast<std::size_t>(field)];
}

void overrideDeploymentValue(DeploymentField field, std::optional<std::string> value) {
    std::lock_guard guard(overridesMutex);
    overrides[static_cast<std::size_t>(field)] = std::move(value);
}

std::string deploymentValue(DeploymentField field) {
    {
        std::lock_guard guard(overridesMutex);
        if (const auto& value = overrides[static_cast<std::size_t>(field)]) {
            return *value;
        }
    }
    const FieldLayout& layout = fieldLayout(field);
    const FieldStorage& stored = kStorage[static_cast<std::size_t>(field)];
    const std::size_t start = stored.size - layout.width;
    std::string text(layout.width, '\0');
    for (std::size_t i = 0; i < layout.width; ++i) {
        text[i] = stored.bytes[start + i];
    }
    return cutAtFill(text, layout.fill);
}

std::string markerText(const FieldLayout& layout) {
    return "<<quorin-deployment-field:" + std::string(layout.name) + ">>";
}

std::string cutAtFill(std::string_view fieldText, char fill) {
    return std::string(fieldText.substr(0, fieldText.find(fill)));
}

}  // namespace quorin::common::cloud
