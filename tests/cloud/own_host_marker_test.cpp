#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/program_folder.h"
#include "support/md5_digest.h"
#include "tests/http/test_https_server.h"
#include "tests/support/md5_text.h"
#include "tests/support/recording_monitor.h"
#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {
namespace {

// A file URL that contains the stamped own-host marker is never resumed; other URLs are.
TEST(OwnHostMarker, UrlsOfTheServicesOwnDomainAreFetchedWhole) {
    TempDir folder;
    const std::filesystem::path probe = folder / "own_host_probe";
    ASSERT_EQ(runProgram(STAMP_TOOL_PATH,
                         {OWN_HOST_PROBE_PATH, probe.string(), "--own-host-marker", ".0.0.1"},
                         folder.path())
                  .exitCode,
              0);
    std::filesystem::copy_file(TestCa::shared().caFile(), folder / "trusted-roots.pem");

    const std::uint64_t size = 2'000'000;
    const std::string content = generatedBytes(0, size);
    TestHttpsServer server({{"/f", Route{.bodySize = size}}});
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string url;  // same server, reached by address or by name
        bool resumes;
    };
    const Case cases[] = {
        {"https://127.0.0.1:" + port + "/f", false},
        {"https://localhost:" + port + "/f", true},
    };
    for (const auto& c : cases) {
        const auto path = folder / "file.bin";
        writeFile(path, content.substr(0, 600000));
        const ProgramResult result = runProgram(
            probe, {server.baseUrl(), c.url, path.string(), std::to_string(size), md5Hex(content)},
            folder.path());
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        EXPECT_EQ(result.standardError.find("Partial file exists -- Resuming") != std::string::npos,
                  c.resumes)
            << c.url << "\n"
            << result.standardError;
        EXPECT_EQ(readFile(path), content);
        EXPECT_EQ(server.requests().back().header("Range").has_value(), c.resumes) << c.url;
    }
}

}  // namespace
}  // namespace quorin::test
