#pragma once

// The Windows program's front end: the progress dialog until it ends, and its outcome. main()
// has already set up the text locale and libcurl, before any window or worker exists. When the
// dialog ends, the program ends, and a worker still running ends with it.

#include <optional>

#include "downloader/download_run.h"

namespace quorin::common::cloud::win32 {

// Shows the dialog and returns the exit status once it has ended (0 after a finished hand-over,
// 1 otherwise, as in the terminal); nullopt when no window can be shown (the caller then uses
// the terminal).
std::optional<int> runWindowFrontEnd(std::optional<bool> fixedAnswer, RunMaker makeRun);

}  // namespace quorin::common::cloud::win32
