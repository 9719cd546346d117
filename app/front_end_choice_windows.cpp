#include "app/front_end_choice.h"

#include <windows.h>

namespace quorin::common::cloud {
namespace {

// A service's window station shows nothing to anyone: there the console is all there is.
bool desktopVisible() {
    USEROBJECTFLAGS flags{};
    const HWINSTA station = ::GetProcessWindowStation();
    if (station == nullptr ||
        !::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof(flags), nullptr)) {
        return true;  // nothing tells otherwise: the window's own failure falls back to the console
    }
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace

FrontEnd chooseFrontEnd(bool consoleAsked) {
    return consoleAsked || !desktopVisible() ? FrontEnd::Terminal : FrontEnd::Window;
}

}  // namespace quorin::common::cloud
