#include "platform/clock.h"

#include <chrono>
#include <ctime>

namespace quorin::platform {

std::uint32_t tickCount() {
    const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count();
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

std::optional<std::string> localTimeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        return std::nullopt;
    }
    char buffer[200];
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%H:%M:%S", &local);
    if (length == 0) {
        return std::nullopt;
    }
    return std::string(buffer, length);
}

}  // namespace quorin::platform
