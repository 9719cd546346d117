#pragma once

// What the tests of bootstrap.exe under Wine share: the reference service over a test's data,
// showing the test CA's certificate (the service's own is refused by Wine now and then: see
// TestCa), and copies of the program stamped to download SET1 from it.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/service/service_process.h"

namespace quorin::test {

// Schannel under Wine refuses a certificate for an address: the URL with the name it was made
// for.
std::string byName(std::string url);

// "Z:\..." as a Windows program under Wine names a Linux path.
std::string windowsPath(const std::filesystem::path& path);

class WineProduct {
public:
    // Works in `root` (its password file, the stamped copies in root/program) on the file sets
    // of `data`.
    WineProduct(std::filesystem::path root, std::filesystem::path data);

    std::unique_ptr<ServiceProcess> startService() const;
    // bootstrap.exe (`windowsProgram`) stamped by `stampTool` with SET1, `baseUrl` by name, the
    // password, `more` options, and `caFile` as the roots it trusts; named *.exe.
    std::filesystem::path stampedCopy(const std::filesystem::path& stampTool,
                                      const std::filesystem::path& windowsProgram,
                                      const std::string& baseUrl,
                                      const std::filesystem::path& caFile,
                                      const std::vector<std::string>& more = {}) const;
    // The stamped copies' log, empty while there is none.
    std::string programLog() const;

private:
    std::filesystem::path root_;
    std::filesystem::path data_;
};

}  // namespace quorin::test
