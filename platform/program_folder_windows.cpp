#include "platform/program_folder.h"

#include <windows.h>

#include <algorithm>
#include <string>

namespace quorin::platform {

namespace {

// No Windows path is longer than this, prefix and terminating NUL included.
constexpr std::size_t kLongestPath = 32768;

}  // namespace

std::filesystem::path programFolder() {
    // A path longer than MAX_PATH comes back cut off and filling the buffer exactly, so the
    // buffer grows until the path fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer).parent_path();
        }
        if (buffer.size() >= kLongestPath) {
            return {};
        }
        buffer.resize(std::min(buffer.size() * 2, kLongestPath));
    }
}

}  // namespace quorin::platform
