// Test helper: sets up logging from its own folder, like the program does, and logs one line at
// every level. With "--reinit-with TEXT" it then rewrites its "logger" file with TEXT, calls
// initLogging again and logs a second round.

#include <fstream>
#include <string>

#include "platform/program_folder.h"
#include "support/logging.h"

using namespace quorin::common::cloud;

namespace {

void logEveryLevel() {
    LOG_AT(ERROR) << "line ERROR";
    LOG_AT(WARNING) << "line WARNING";
    LOG_AT(INFO) << "line INFO";
    LOG_AT(DEBUG) << "line DEBUG";
    LOG_AT(DEBUG1) << "line DEBUG1";
    LOG_AT(DEBUG2) << "line DEBUG2";
    LOG_AT(DEBUG3) << "line DEBUG3";
    LOG_AT(DEBUG4) << "line DEBUG4";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = quorin::platform::programFolder().string();
    initLogging(folder);
    logEveryLevel();
    if (argc == 3 && std::string(argv[1]) == "--reinit-with") {
        std::ofstream(folder + "/logger", std::ios::trunc) << argv[2];
        initLogging(folder);
        logEveryLevel();
    }
    return 0;
}
