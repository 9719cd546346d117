#pragma once

// Whether the progress dialog opens as a window or runs in the terminal.

#include <string_view>

namespace quorin::common::cloud {

enum class FrontEnd { Window, Terminal };

// A window whenever a display is named (DISPLAY or WAYLAND_DISPLAY set and not empty) and the
// user did not ask for the terminal (--console). Null stands for an unset variable.
FrontEnd chooseFrontEnd(bool consoleAsked, const char* display, const char* waylandDisplay);

// The choice for this process. Linux: the rule above, with the process environment. Windows: a
// window unless the terminal was asked for or the desktop is not shown to anyone (a service's).
FrontEnd chooseFrontEnd(bool consoleAsked);

}  // namespace quorin::common::cloud
