/*
 * Reports how many bytes can still be written under a folder, adds sizes without wrapping, and
 * formats byte counts for messages. availableBytes walks up to the nearest existing ancestor
 * before asking, so a folder a run has yet to create still gets an answer.
 */
#include "platform/disk_space.h"

#include <array>
#include <cstdio>
#include <limits>

namespace quorin::platform {

std::optional<std::uint64_t> availableBytes(const std::filesystem::path& folder) {
    std::filesystem::path probe = folder;
    std::error_code error;
    // An empty path ends the walk unanswered; a root whose parent is itself stops the loop from
    // spinning.
    while (!probe.empty() && !std::filesystem::exists(probe, error)) {
        const std::filesystem::path parent = probe.parent_path();
        if (parent == probe) {
            break;
        }
        probe = parent;
    }
    if (probe.empty()) {
        return std::nullopt;
    }
    // The standard library asks statvfs (blocks free to unprivileged users) on Linux and
    // GetDiskFreeSpaceEx (bytes free to the caller, quotas applied) on Windows.
    const std::filesystem::space_info space = std::filesystem::space(probe, error);
    // A field that space cannot determine comes back as -1, so that value means unknown, not huge.
    if (error || space.available == static_cast<std::uintmax_t>(-1)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(space.available);
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    // Comparing with max - a avoids computing the sum: a = max - 1, b = 2 gives max.
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

std::string byteCountText(std::uint64_t bytes) {
    constexpr std::array<const char*, 5> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " bytes";
    }
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // PiB is the last unit: 2^60 bytes ends as "1024.0 PiB", and 1536 bytes gives "1.5 KiB".
    while (value >= 1024.0 && unit + 1 < kUnits.size()) {
        value /= 1024.0;
        ++unit;
    }
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.1f %s", value, kUnits[unit]);
    return text.data();
}

}  // namespace quorin::platform
