#pragma once

// The built quorin-cloud-service, started for a test and stopped when the test is done.

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/test_util/eventually.h"

namespace quorin::test {

std::filesystem::path serviceProgram();

struct OpenFilesLimit {
    rlim_t soft = 0;
    rlim_t hard = 0;
};

class ServiceProcess {
  public:
    // Starts the service with `arguments` and "--port 0", its standard error going to
    // `logFile`, and returns once it has said it is listening. Throws std::runtime_error,
    // with what the service logged, when it ends instead. With `openFiles` the service starts
    // under that limit of open files (set by prlimit from util-linux) instead of this process's.
    // `launcher` comes first on the command line, a program that execs the rest in its own
    // process (setpriv, to run the service as another user).
    ServiceProcess(const std::vector<std::string>& arguments, std::filesystem::path logFile,
                   std::optional<OpenFilesLimit> openFiles = std::nullopt,
                   const std::vector<std::string>& launcher = {});
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    ~ServiceProcess();

    unsigned short port() const { return port_; }
    pid_t pid() const { return pid_; }
    // "https://127.0.0.1:<port>"
    std::string baseUrl() const;
    // Everything the service has logged so far.
    std::string log() const;

    // Sends SIGTERM and waits for the end; the exit code, or -1 when it did not exit normally.
    int stop();

    // The service on the file sets in `data`, with the password in `folder`/password, its CA
    // written to `folder`/ca.pem and its log in `folder`/service.log, two threads; `more` are
    // further options.
    static std::unique_ptr<ServiceProcess> forFileSets(const std::filesystem::path& folder,
                                                       const std::filesystem::path& data,
                                                       const std::vector<std::string>& more = {});

  private:
    std::filesystem::path logFile_;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

}  // namespace quorin::test
