/*
 * Feeds this process's display variables to the shared rule.
 */
#include "app/front_end_choice.h"

#include <cstdlib>

namespace quorin::common::cloud {

FrontEnd chooseFrontEnd(bool consoleAsked) {
    return chooseFrontEnd(consoleAsked, std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
}

}  // namespace quorin::common::cloud
