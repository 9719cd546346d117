// The one function the program looks up in the windows' module.

#include <exception>

#include "app/gui/window_front_end.h"
#include "app/gui_module.h"
#include "support/logging.h"

extern "C" __attribute__((visibility("default"))) int quorin_run_window_front_end(
    int argc, char** argv, int fixedAnswer, const quorin::common::cloud::RunMaker* makeRun) {
    using namespace quorin::common::cloud;
    std::optional<bool> answer;
    if (fixedAnswer != kNoFixedAnswer) {
        answer = fixedAnswer != 0;
    }
    // Nothing is thrown past the entry: the module's C++ run-time is its own.
    try {
        const std::optional<int> status = gui::runWindowFrontEnd(argc, argv, answer, *makeRun);
        return status.value_or(kNoDisplay);
    } catch (const std::exception& error) {
        LOG_AT(ERROR) << "The window failed: " << error.what();
    } catch (...) {
        LOG_AT(ERROR) << "The window failed";
    }
    return 1;
}
