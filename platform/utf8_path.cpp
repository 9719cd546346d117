#include "platform/utf8_path.h"

namespace quorin::platform {

// Through char8_t, the one narrow form std::filesystem takes as UTF-8 on every system; on Linux
// it is copied byte for byte.
std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path(
        std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace quorin::platform
