#include "platform/clock.h"

#include <windows.h>

#include <cstdio>

namespace quorin::platform {

// GetLocalTime already applies the user's time zone and daylight saving; it cannot fail.
std::optional<std::string> localTimeOfDay() {
    SYSTEMTIME local{};
    ::GetLocalTime(&local);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u", unsigned{local.wHour},
                  unsigned{local.wMinute}, unsigned{local.wSecond});
    return std::string(buffer);
}

}  // namespace quorin::platform
