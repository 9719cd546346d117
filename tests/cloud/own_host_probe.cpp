// Test helper: brings one file in with CloudConnect::DownloadFile, as a stamped program would, and
// logs at INFO to standard error.
//   own_host_probe BASE_URL URL PATH SIZE MD5
// Exit status 0 when the file was accepted.

#include <cstdlib>
#include <memory>
#include <string>

#include "cloud/cloud_connect.h"
#include "support/logging.h"

using namespace quorin::common::cloud;

namespace {

class Quiet : public ProgressMonitor {
public:
    bool progress(ProgressKind, std::int64_t, std::int64_t, std::string) override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        return 2;
    }
    Log<Output2FILE>::threshold = INFO;
    CloudConnect cloud(argv[1]);
    return cloud.DownloadFile(argv[2], argv[3], std::atoll(argv[4]), argv[5],
                              std::make_shared<Quiet>())
               ? 0
               : 1;
}
