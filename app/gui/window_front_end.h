#pragma once

// The desktop program's front end: prepares GTK, shows the progress dialog until it ends and
// gives its outcome. main() has already set up the text locale and libcurl, before any window or
// worker exists. There is no main loop beyond the dialog's own: when the dialog ends, the program
// ends, and a worker still running ends with it.

#include <optional>

#include "downloader/download_run.h"

namespace quorin::common::cloud::gui {

// Opens the dialog on the display and returns the exit status once it has ended (0 after a
// finished hand-over, 1 otherwise, as in the terminal); nullopt when the display cannot be
// opened (the caller then uses the terminal). GTK is left initialised: the caller ends the
// process without tearing it down.
std::optional<int> runWindowFrontEnd(int argc, char** argv, std::optional<bool> fixedAnswer,
                                     RunMaker makeRun);

}  // namespace quorin::common::cloud::gui
