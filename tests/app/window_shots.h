#pragma once

// What the window tests of the Linux and the Windows program share: the windows' English
// captions, the bar's colours as screenshots show them, where the progress dialog's buttons and
// error text are, and screenshots kept as test artifacts named after the test.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/gui/bar_colours.h"
#include "tests/test_util/eventually.h"
#include "tests/test_util/image.h"
#include "tests/test_util/x_session.h"

namespace quorin::test {

inline const std::string kTitle = "Zelto - Downloading Software";
inline const std::string kQuestionCaption = "Start Install";
inline const std::string kProxyCaption = "Unable to connect to the Zelto Cloud";

inline Rgb rgbOf(common::cloud::gui::Rgb colour) {
    return Rgb{colour.red, colour.green, colour.blue};
}
inline bool hasColour(const Image& image, common::cloud::gui::Rgb colour) {
    return image.countNear(rgbOf(colour)) > 0;
}

// The progress dialog's template is 321 x 88 dialog units: with the window at its template size,
// a unit is width / 321 pixels across and height / 88 down. The buttons keep to the bottom right
// corner: Exit ends 7 units from the right, the action button 5 units left of Exit; both are 14
// units high and end 7 units above the bottom.
enum class DialogButton { action, exit };
inline void clickButton(const XSession& x, WindowId window, DialogButton button) {
    const Box inside = x.windowGeometry(window);
    const double across = inside.width / 321.0;
    const double down = inside.height / 88.0;
    const int right = button == DialogButton::exit ? 37 : 102;
    x.focus(window);
    x.click(window, static_cast<int>(inside.width - right * across),
            static_cast<int>(inside.height - 14 * down));
}

// A point on the first line of the error text: it starts at the bar's left edge, below the texts
// under the bar, left of where the left text begins (20 units in, the bar 7).
inline std::optional<std::pair<int, int>> errorTextPoint(const Image& image, const Box& bar) {
    const double unit = bar.width / 307.0;
    const int right = bar.x + static_cast<int>(10 * unit);
    for (int y = bar.y + bar.height + 1; y < image.height; ++y) {
        for (int x = bar.x; x < right; ++x) {
            const Rgb pixel = image.rgb(x, y);
            if (pixel.r < 100 && pixel.g < 100 && pixel.b < 100) {
                return std::pair{x + 2, y + 3};
            }
        }
    }
    return std::nullopt;
}

// Screenshots in test-artifacts/<prefix><test>-<name>.png.
class WindowShots {
public:
    WindowShots(const XSession& x, std::string prefix) : x_(x), prefix_(std::move(prefix)) {}

    Image shot(WindowId window, const std::string& name) const {
        return x_.screenshot(window, path(name));
    }
    // With the window manager's frame: the README's pictures come from here.
    void framedShot(WindowId window, const std::string& name) const {
        x_.screenshotFramed(window, path(name));
    }
    // The whole screen: a window with what stands over it.
    Image rootShot(const std::string& name) const { return x_.screenshotRoot(path(name)); }
    // Takes screenshots until `condition` holds for one; that one is kept under `name`.
    bool eventuallyShows(WindowId window, const std::string& name,
                         const std::function<bool(const Image&)>& condition) const {
        return eventually([&] { return condition(shot(window, name)); });
    }

private:
    std::filesystem::path path(const std::string& name) const {
        return artifactPath(prefix_ + testing::UnitTest::GetInstance()->current_test_info()->name() +
                            "-" + name + ".png");
    }

    const XSession& x_;
    std::string prefix_;
};

}  // namespace quorin::test
