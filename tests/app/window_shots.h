#pragma once

// What the window tests of the Linux and the Windows program share: the windows' English
// captions, the bar's colours as screenshots show them, and screenshots kept as test artifacts
// named after the test.

#include <gtest/gtest.h>

#include <functional>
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
