// The one function the program looks up in the windows' module.

#include "app/gui/bootstrap_app.h"
#include "app/gui_module.h"

extern "C" __attribute__((visibility("default"))) int quorin_run_window_front_end(
    int argc, char** argv, int fixedAnswer, const quorin::common::cloud::RunMaker* makeRun) {
    using namespace quorin::common::cloud;
    std::optional<bool> answer;
    if (fixedAnswer != kNoFixedAnswer) {
        answer = fixedAnswer != 0;
    }
    const std::optional<int> status = gui::runWindowFrontEnd(argc, argv, answer, *makeRun);
    return status.value_or(kNoDisplay);
}
