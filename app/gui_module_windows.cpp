#include "app/gui_module.h"

namespace quorin::common::cloud {

// The windows' module is a Linux one (GTK). On Windows chooseFrontEnd() never asks for a window
// yet; should it be asked, the caller runs the terminal, as when a module cannot be loaded.
std::optional<int> runWindowFrontEnd(int, char**, std::optional<bool>, const RunMaker&) {
    return std::nullopt;
}

}  // namespace quorin::common::cloud
