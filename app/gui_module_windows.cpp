#include "app/gui_module.h"

#include "app/win32/window_front_end.h"

namespace quorin::common::cloud {

// Windows draws the dialogs itself: they are part of the program, not a module loaded on demand.
std::optional<int> runWindowFrontEnd(int, char**, std::optional<bool> fixedAnswer,
                                     const RunMaker& makeRun) {
    return win32::runWindowFrontEnd(fixedAnswer, makeRun);
}

}  // namespace quorin::common::cloud
