#pragma once

// The progress dialog as a window, from the windows' module embedded in the program. The module
// is written to an anonymous in-memory file and loaded from there, only when a display is there:
// a run in the terminal neither needs the desktop libraries (GTK) installed nor loads
// them. Windows needs no module: its dialogs are part of the program, and nullopt there means
// that no window could be made.

#include <optional>

#include "downloader/download_run.h"

namespace quorin::common::cloud {

// What the module's entry takes and gives besides a status.
inline constexpr int kNoFixedAnswer = -1;
inline constexpr int kNoDisplay = -1;
// The entry's name and type:
//   int quorin_run_window_front_end(int argc, char** argv, int fixedAnswer, const RunMaker*)
// fixedAnswer is 1 (--yes), 0 (--no) or kNoFixedAnswer; the result is the exit status, or
// kNoDisplay when the display cannot be opened.
inline constexpr const char* kWindowFrontEndEntry = "quorin_run_window_front_end";
using WindowFrontEndEntry = int (*)(int, char**, int, const RunMaker*);

// Runs the dialog as a window until it ends and returns the exit status; nullopt when the
// module cannot be loaded (its libraries are missing; the reason is a WARNING line, which the
// log keeps only once it is set up, so a user sees just the terminal) or the display cannot be
// opened. The caller then uses the terminal.
std::optional<int> runWindowFrontEnd(int argc, char** argv, std::optional<bool> fixedAnswer,
                                     const RunMaker& makeRun);

}  // namespace quorin::common::cloud
