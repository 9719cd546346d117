// The built service starting beside another one: on a port that one holds, or on its data
// folder. The second fails before it writes anything, so the first one goes on as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/service/https_client.h"
#include "tests/service/service_process.h"
#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;

// Written with a trailing newline to the password file that every start here uses.
const std::string kPassword = "Q7pN2xVb9kLm4RtY8wZc3HsJ6dFg1AeU5oIy0TqW";

// Content and inode together: an equal state means the file was neither rewritten nor swapped for
// a new file with the same content, which would have another inode.
struct FileState {
    std::string content;
    ino_t inode = 0;
    bool operator==(const FileState&) const = default;
};

FileState stateOf(const fs::path& file) {
    struct stat status {};
    // A failed stat records a failure, but the state is still returned, with inode 0.
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return {readFile(file), status.st_ino};
}

class ServiceStartTest : public testing::Test {
  protected:
    // Both data folders get the demo subfolder; only the first gets a file in it.
    ServiceStartTest() {
        fs::create_directories(data() / "demo");
        fs::create_directories(otherData() / "demo");
        writeFile(data() / "demo" / "a.bin", "alpha");
        writeFile(folder_ / "password", kPassword + "\n");
    }

    fs::path data() const { return folder_ / "data"; }
    fs::path otherData() const { return folder_ / "other-data"; }

    // The options every start here has, for the data folder `data`.
    std::vector<std::string> arguments(const fs::path& data) const {
        return {"--data", data.string(), "--password-file", (folder_ / "password").string()};
    }

    // The second start, to its end; a start that wrongly serves is ended after half a minute.
    ProgramResult startToEnd(const std::vector<std::string>& more) const {
        // timeout ends the second start after 30 seconds and then exits with 124, not 1. A start
        // that should have failed but serves therefore fails the test instead of hanging it.
        std::vector<std::string> command = {"30", serviceProgram().string()};
        command.insert(command.end(), more.begin(), more.end());
        return runProgram("/usr/bin/timeout", command, folder_.path());
    }

    // The first service answers, and over TLS verified by the CA it wrote.
    void expectServing(const ServiceProcess& service, const fs::path& caFile) const {
        const HttpReply reply = HttpsClient(caFile.string()).get(service.baseUrl() + "/");
        EXPECT_EQ(reply.result, CURLE_OK) << reply.error;
        EXPECT_EQ(reply.status, 200);
    }

    TempDir folder_;
};

TEST_F(ServiceStartTest, ASecondStartOnATakenPortLeavesTheRunningServicesFilesAlone) {
    // Both starts get the same CA option, so a second start that wrote its CA before trying to
    // listen would replace the running one's. Without --ca-out the CA lands at service-ca.pem in
    // folder_.
    const struct {
        const char* name;
        std::vector<std::string> caOut;  // the same for both
        fs::path caFile;
    } cases[] = {
        {"--ca-out given", {"--ca-out", (folder_ / "ca.pem").string()}, folder_ / "ca.pem"},
        {"the CA beside the data folders", {}, folder_ / "service-ca.pem"},
    };
    const fs::path portFile = folder_ / "port";
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> first = arguments(data());
        first.insert(first.end(), row.caOut.begin(), row.caOut.end());
        first.insert(first.end(), {"--port-file", portFile.string()});
        // Made anew in each row and stopped at the row's end, which frees the port and the data
        // folder for the next row.
        const ServiceProcess running(first, folder_ / "service.log");
        const FileState ca = stateOf(row.caFile);
        const FileState port = stateOf(portFile);
        ASSERT_EQ(port.content, std::to_string(running.port()) + "\n");

        std::vector<std::string> second = arguments(otherData());
        second.insert(second.end(), row.caOut.begin(), row.caOut.end());
        second.insert(second.end(),
                      {"--port-file", portFile.string(), "--port", std::to_string(running.port())});
        const ProgramResult result = startToEnd(second);
        EXPECT_EQ(result.exitCode, 1) << result.standardError;
        EXPECT_NE(
            result.standardError.find("quorin-cloud-service: cannot listen on 127.0.0.1:" +
                                      std::to_string(running.port()) + ": Address already in use"),
            std::string::npos)
            << result.standardError;
        // The second start must fail before writing its CA at all.
        EXPECT_EQ(result.standardError.find("CA certificate written"), std::string::npos)
            << result.standardError;
        EXPECT_TRUE(stateOf(row.caFile) == ca) << "the running service's CA was replaced";
        EXPECT_TRUE(stateOf(portFile) == port) << "the running service's port file was replaced";
        // Only the top level of folder_ is checked: no name there may contain ".tmp" after the
        // failed start.
        for (const auto& entry : fs::directory_iterator(folder_.path())) {
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
                << entry.path();
        }
        expectServing(running, row.caFile);
    }
}

TEST_F(ServiceStartTest, ASecondServiceOnTheSameDataFolderRefusesToStart) {
    fs::create_directory_symlink(data(), folder_ / "data-link");
    const fs::path caFile = folder_ / "ca.pem";
    std::vector<std::string> first = arguments(data());
    first.insert(first.end(), {"--ca-out", caFile.string()});
    // Held in an optional so it can be stopped and destroyed before the next start.
    std::optional<ServiceProcess> running(std::in_place, first, folder_ / "service.log");
    const FileState ca = stateOf(caFile);
    // The refusal names the resolved path, so the link and trailing-slash rows, which spell the
    // folder differently, must give the same message.
    const std::string refusal =
        "quorin-cloud-service: the data folder " + fs::canonical(data()).string() +
        " is in use by the service with process id " + std::to_string(running->pid());
    const fs::path secondCa = folder_ / "second-ca.pem";
    // Every row uses the same second port file. The last row reuses the running service's CA file,
    // so only the check that caFile is unchanged tells against it.
    const struct {
        const char* name;
        std::string data;
        fs::path caOut;
        std::vector<std::string> more;
    } cases[] = {
        {"the same path", data().string(), secondCa, {}},
        {"through a symbolic link", (folder_ / "data-link").string(), secondCa, {}},
        {"with a trailing slash", data().string() + "/", secondCa, {}},
        {"without a digest cache", data().string(), secondCa, {"--digest-cache", "none"}},
        {"the same CA file", data().string(), caFile, {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> second = arguments(row.data);
        second.insert(second.end(), {"--ca-out", row.caOut.string(), "--port-file",
                                     (folder_ / "second-port").string()});
        second.insert(second.end(), row.more.begin(), row.more.end());
        const ProgramResult result = startToEnd(second);
        EXPECT_EQ(result.exitCode, 1) << result.standardError;
        EXPECT_NE(result.standardError.find(refusal), std::string::npos) << result.standardError;
        // In the last row secondCa is not named at all, so this check holds trivially there.
        EXPECT_FALSE(fs::exists(secondCa));
        EXPECT_FALSE(fs::exists(folder_ / "second-port"));
        EXPECT_TRUE(stateOf(caFile) == ca) << "the running service's CA was replaced";
    }
    expectServing(*running, caFile);

    // A publish beside it only reads, and goes on; the lock goes with the service.
    const TempDir out;
    // A publish run on the same data folder, while the service holds it, still exits 0.
    EXPECT_EQ(runProgram(serviceProgram(),
                         {"--publish", out.path().string(), "--data", data().string()}, out.path())
                  .exitCode,
              0);
    // SIGTERM must end the service with exit code 0.
    ASSERT_EQ(running->stop(), 0);
    // The destructor's own stop returns -1 at once, since the child is already reaped.
    running.reset();
    // Starting again with the same arguments succeeds, so the hold on the data folder ended with
    // the process.
    const ServiceProcess next(first, folder_ / "service.log");
    expectServing(next, caFile);
}

}  // namespace
}  // namespace quorin::test
