/*
 * Splits a relative path into the components that name something, and refuses with EINVAL,
 * returning nothing, any path that has a root or a ".." element.
 */
#include "platform/relative_path.h"

namespace quorin::platform {

std::vector<std::filesystem::path> containedComponents(const std::filesystem::path& relative,
                                                      std::error_code& error) {
    if (relative.has_root_path()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    std::vector<std::filesystem::path> parts;
    for (const auto& element : relative) {
        // A trailing separator yields an empty element, and "." names the same folder, so both are
        // dropped: "./a/b/" gives a and b.
        if (element.empty() || element == ".") {
            continue;
        }
        if (element == "..") {
            error = std::make_error_code(std::errc::invalid_argument);
            return {};
        }
        parts.push_back(element);
    }
    return parts;
}

}  // namespace quorin::platform
