#pragma once

// Whether the progress dialog opens as a window or runs in the terminal.

#include <string_view>

namespace quorin::common::cloud {

enum class FrontEnd { Window, Terminal };

// A window whenever a display is named (DISPLAY or WAYLAND_DISPLAY set and not empty) and the
// user did not ask for the terminal (--console). Null stands for an unset variable.
FrontEnd chooseFrontEnd(bool consoleAsked, const char* display, const char* waylandDisplay);

// The same, reading the process environment.
FrontEnd chooseFrontEnd(bool consoleAsked);

}  // namespace quorin::common::cloud
