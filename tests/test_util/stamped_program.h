#pragma once

// A downloader copy as a maker hands it out: stamped with the stamp tool, with the CAs it
// trusts and a logger file beside it.

#include <filesystem>
#include <string>
#include <vector>

namespace quorin::test {

// Writes `folder`/bootstrap, the downloader `bootstrap` stamped by `stampTool` with
// `stampOptions` (e.g. {"--refid", "SET1", ...}); beside it trusted-roots.pem holding
// `trustedRootsPem` and a logger file that logs at INFO into cloud.log. Returns the copy.
// Throws std::runtime_error with the tool's message when stamping fails.
std::filesystem::path stampedProgram(const std::filesystem::path& stampTool,
                                     const std::filesystem::path& bootstrap,
                                     const std::filesystem::path& folder,
                                     const std::vector<std::string>& stampOptions,
                                     const std::string& trustedRootsPem);

}  // namespace quorin::test
