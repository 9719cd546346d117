#pragma once

// The program's arguments as UTF-8.

#include <string>
#include <vector>

namespace quorin::platform {

// The arguments after the program's name. Linux: argv as given. Windows: the UTF-16 command
// line, split by the system's rules and turned into UTF-8; argv there holds the arguments in the
// ANSI code page, which loses every character outside it.
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace quorin::platform
