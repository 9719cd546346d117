/*
 * Copies the arguments after argv[0], leaving their bytes unchanged.
 */
#include "platform/command_line.h"

namespace quorin::platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

}  // namespace quorin::platform
