#pragma once

// Free space on the file system that holds a folder, so that a run can refuse to start writing
// what cannot fit instead of failing halfway with a full disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorin::platform {

// Bytes an unprivileged process may still write on the file system of `folder` (or, when
// `folder` does not exist yet, of its nearest existing parent). Empty when the file system
// cannot be asked; callers then go on and let the writes themselves tell.
std::optional<std::uint64_t> availableBytes(const std::filesystem::path& folder);

// a + b, or the largest count when the sum would overflow: totals of sizes a server or an archive
// declares must not wrap around into something that fits.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b);

// "1.5 GiB"-style text for byte counts in error reasons and log lines (binary units, one
// decimal), independent of the user's language: these texts name sizes for support requests.
std::string byteCountText(std::uint64_t bytes);

}  // namespace quorin::platform
