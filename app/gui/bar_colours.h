#pragma once

// The progress bar's colours, apart from the toolkit so that the window tests can look for them
// in a screenshot: the filled part is drawn in exactly one of the three state colours.

#include <cstdint>

#include "app/dialog_view.h"

namespace quorin::common::cloud::gui {

struct Rgb {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
};

// The colours users know from desktop progress bars: green while it runs, yellow when paused,
// red after an error.
inline constexpr Rgb kBarNormal{6, 176, 37};
inline constexpr Rgb kBarPaused{218, 203, 38};
inline constexpr Rgb kBarError{218, 38, 38};
// The empty part and the frame.
inline constexpr Rgb kBarTrack{230, 230, 230};
inline constexpr Rgb kBarFrame{188, 188, 188};

inline constexpr Rgb barFill(BarState state) {
    switch (state) {
        case BarState::Paused:
            return kBarPaused;
        case BarState::Error:
            return kBarError;
        case BarState::Normal:
            break;
    }
    return kBarNormal;
}

}  // namespace quorin::common::cloud::gui
