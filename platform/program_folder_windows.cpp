#include "platform/program_folder.h"

#include <windows.h>

#include <algorithm>
#include <string>

namespace quorin::platform {

namespace {

// No Windows path is longer than this, prefix and terminating NUL included.
constexpr std::size_t kLongestPath = 32768;
// Below MAX_PATH on purpose: Windows cannot start a program from a path longer than that, so
// only a smaller start has ordinary paths take, and tests exercise, the way of growing.
constexpr std::size_t kFirstSize = 128;

}  // namespace

std::filesystem::path programFolder() {
    // A path longer than the buffer comes back cut off and filling it exactly, so the buffer
    // grows until the path fits.
    std::wstring buffer(kFirstSize, L'\0');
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
