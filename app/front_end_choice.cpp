/*
 * Picks the front end from the console request and the two display variables.
 */
#include "app/front_end_choice.h"

namespace quorin::common::cloud {
namespace {

// Null and empty both count as no display.
bool named(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

FrontEnd chooseFrontEnd(bool consoleAsked, const char* display, const char* waylandDisplay) {
    if (consoleAsked || (!named(display) && !named(waylandDisplay))) {
        return FrontEnd::Terminal;
    }
    return FrontEnd::Window;
}

}  // namespace quorin::common::cloud
