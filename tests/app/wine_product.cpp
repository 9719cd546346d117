/*
 * Helpers for running the stamped Windows program under Wine against the reference service. The
 * constructor writes one password file in root; startService passes it as --password-file and
 * stampedCopy passes the same file to the stamp tool, so the service and the program share it.
 * byName and windowsPath turn the Linux side's URL and paths into forms the Windows program
 * accepts. programLog reads root/program/cloud.log, or gives an empty string while that file does
 * not exist.
 */
#include "tests/app/wine_product.h"

#include <algorithm>
#include <utility>

#include "tests/http/test_https_server.h"
#include "tests/test_util/stamped_program.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;

const std::string kPassword = "Pw9Vh4Ph7Ok2Rp2Nk6Cn1Za8Jm5Kl8Tj9Lh0Qe7R";

}  // namespace

std::string byName(std::string url) {
    const std::string address = "127.0.0.1";
    const std::size_t at = url.find(address);
    if (at != std::string::npos) {
        url.replace(at, address.size(), "localhost");
    }
    return url;
}

// Z: is put in front before the slashes are turned, so /tmp/a/b becomes Z:\tmp\a\b.
std::string windowsPath(const fs::path& path) {
    std::string text = "Z:" + path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

WineProduct::WineProduct(fs::path root, fs::path data)
    : root_(std::move(root)), data_(std::move(data)) {
    // The file is written here, before startService or stampedCopy can read it.
    writeFile(root_ / "password", kPassword + "\n");
}

std::unique_ptr<ServiceProcess> WineProduct::startService() const {
    return std::make_unique<ServiceProcess>(
        std::vector<std::string>{"--data", data_.string(), "--password-file",
                                 (root_ / "password").string(), "--cert",
                                 TestCa::shared().certFile().string(), "--key",
                                 TestCa::shared().keyFile().string(), "--threads", "2"},
        root_ / "service.log");
}

fs::path WineProduct::stampedCopy(const fs::path& stampTool, const fs::path& windowsProgram,
                                  const std::string& baseUrl, const fs::path& caFile,
                                  const std::vector<std::string>& more) const {
    std::vector<std::string> options{"--refid", "SET1", "--base-url", byName(baseUrl),
                                     "--password-file", (root_ / "password").string()};
    options.insert(options.end(), more.begin(), more.end());
    // The CA file's text, not its path, goes to stampedProgram; the copy it makes under
    // root/program is then renamed to the same name with .exe appended.
    const fs::path copy =
        stampedProgram(stampTool, windowsProgram, root_ / "program", options, readFile(caFile));
    const fs::path exe = copy.string() + ".exe";
    fs::rename(copy, exe);
    return exe;
}

std::string WineProduct::programLog() const {
    const fs::path log = root_ / "program/cloud.log";
    return fs::exists(log) ? readFile(log) : "";
}

}  // namespace quorin::test
