/*
 * Formats the current local time of day with localtime_r and strftime.
 */
#include "platform/clock.h"

#include <ctime>

namespace quorin::platform {

std::optional<std::string> localTimeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        return std::nullopt;
    }
    char buffer[200];
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%H:%M:%S", &local);
    // strftime returns 0 when the text does not fit the buffer, which gives nullopt.
    if (length == 0) {
        return std::nullopt;
    }
    return std::string(buffer, length);
}

}  // namespace quorin::platform
