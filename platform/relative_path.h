#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

namespace quorin::platform {

// The components of `relative` worth a system call: empty and "." ones say nothing. Empty with
// `error` set to EINVAL when the path has a root (a drive included) or a ".." component, since
// such a path could leave the folder it is meant to stay in.
std::vector<std::filesystem::path> containedComponents(const std::filesystem::path& relative,
                                                      std::error_code& error);

}  // namespace quorin::platform
