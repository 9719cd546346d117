#pragma once

// What the windows do, one table for both front ends: the Linux program's GTK windows and the
// Windows program's dialogs under Wine run these same tests, so the two cannot drift apart. A
// window test program includes this once and instantiates the suite with its front end's
// fixture, which provides, besides `x_` (XSession) and `shots_` (WindowShots):
//
//   addProduct(arguments)       SET1's installer archive, whose autorun.inf starts the marker
//                               program "start" with `arguments` ("" for none)
//   addProductStartingNothing() the same, with autorun.inf naming a program that is not there
//   addSlowFile()               "big.bin", listed at `slow_` (SlowFile)
//   serviceUrl()                the reference service over the test's data, started first
//   stampedCopy(url, options)   the program stamped for SET1 at `url`, with more stamp options
//   unstampedProgram()          the program as built, with no reference id
//   start(program, arguments, lang)  runs it on the display, as a double-click would, in the
//                               working folder, under LANG=`lang`
//   waitForWindow(name)         the window of that exact title (the test fails without one)
//   startedPrograms()           each start of the marker program: its name without the
//                               extension, then its arguments, one line each
//   installerFolders(), downloadFolder()  the user's delivered folders, and SET1's download folder
//   opened()                    what was handed to the browser so far, one address per line
//   folderShown(folder)         whether `folder` came up in the file manager, waiting a while
//   savedSettings()             "cloud.ini" of the working folder
//   explain()                   what a failure message should show (output, log, windows)

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/gui/bar_colours.h"
#include "support/localized_texts.h"
#include "support/text_encoding.h"
#include "tests/app/slow_file.h"
#include "tests/app/window_shots.h"
#include "tests/http/test_https_server.h"
#include "tests/test_util/env_override.h"
#include "tests/test_util/eventually.h"
#include "tests/test_util/owned_process.h"

namespace quorin::test {

// The text of `id` as a program running under LANG=`lang` shows it.
inline std::string textIn(const std::string& lang, int id) {
    EnvOverride env;
    env.set("LANG", lang).set("LANGUAGE", lang.substr(0, 2));
    return common::cloud::wideToUtf8(common::cloud::loadText(id));
}

template <typename FrontEnd>
class DialogBehaviours : public FrontEnd {};

TYPED_TEST_SUITE_P(DialogBehaviours);

namespace behaviours {

using namespace std::chrono_literals;
namespace gui = common::cloud::gui;
inline const std::string kEnglish = "en_US.UTF-8";

inline bool barIs(const Image& image, gui::Rgb shown, gui::Rgb notShown) {
    return hasColour(image, shown) && !hasColour(image, notShown);
}

}  // namespace behaviours

TYPED_TEST_P(DialogBehaviours, DownloadPauseResumeAndTheQuestionAnsweredWithTheKeyboard) {
    using namespace behaviours;
    this->addProduct("--from-window");
    this->addSlowFile();
    OwnedProcess& program = this->start(this->stampedCopy(this->serviceUrl(), {}), {}, kEnglish);
    const WindowId window = this->waitForWindow(kTitle);

    // Downloading: the filled part of the bar is green and grows.
    std::size_t green = 0;
    ASSERT_TRUE(this->shots_.eventuallyShows(window, "downloading", [&](const Image& image) {
        green = image.countNear(rgbOf(gui::kBarNormal));
        return green > 0;
    })) << this->explain();
    ASSERT_TRUE(this->shots_.eventuallyShows(window, "downloading-later", [&](const Image& image) {
        return image.countNear(rgbOf(gui::kBarNormal)) > green;
    })) << this->explain();
    this->shots_.framedShot(window, "framed");

    // A click on the action button, Pause: the bar turns yellow and stays so.
    clickButton(this->x_, window, DialogButton::action);
    ASSERT_TRUE(this->shots_.eventuallyShows(window, "paused", [](const Image& image) {
        return barIs(image, gui::kBarPaused, gui::kBarNormal);
    })) << this->explain();
    const std::size_t requestsWhilePaused = this->slow_->server().requests().size();

    // Enter presses the action button, Resume: a new request picks the file up where the partial
    // file ends.
    this->x_.key(window, "Return");
    ASSERT_TRUE(this->slow_->server().waitForRequests(requestsWhilePaused + 1)) << this->explain();
    ASSERT_TRUE(this->shots_.eventuallyShows(window, "resumed", [](const Image& image) {
        return barIs(image, gui::kBarNormal, gui::kBarPaused);
    })) << this->explain();
    const std::vector<std::string> ranges = this->slow_->ranges();
    ASSERT_EQ(ranges.size(), 1u) << this->explain();
    EXPECT_NE(ranges[0], "bytes=0-");
    EXPECT_EQ(ranges[0].rfind("bytes=", 0), 0u);

    // The question, above the dialog, answered Yes with Enter: the start program runs and the
    // dialog closes by itself.
    const WindowId question = this->waitForWindow(kQuestionCaption);
    this->shots_.rootShot("question");
    this->x_.key(question, "Return");
    EXPECT_TRUE(eventually([&] {
        return this->startedPrograms() == std::vector<std::string>{"start --from-window"};
    })) << this->explain();
    ASSERT_TRUE(program.waitForExit(60s)) << this->explain();
    EXPECT_EQ(program.exitCode(), 0) << this->explain();
    const std::vector<std::filesystem::path> delivered = this->installerFolders();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(delivered[0] / "big.bin"), SlowFile::kSize);
}

TYPED_TEST_P(DialogBehaviours, ExitWhileDownloadingEndsAtOnceAndTheNextRunResumes) {
    using namespace behaviours;
    this->addProduct("");
    this->addSlowFile();
    const std::filesystem::path copy = this->stampedCopy(this->serviceUrl(), {});
    {
        OwnedProcess& program = this->start(copy, {}, kEnglish);
        const WindowId window = this->waitForWindow(kTitle);
        ASSERT_TRUE(this->shots_.eventuallyShows(window, "downloading", [](const Image& image) {
            return hasColour(image, gui::kBarNormal);
        })) << this->explain();
        clickButton(this->x_, window, DialogButton::exit);
        // "At once": well before the file could have arrived.
        ASSERT_TRUE(program.waitForExit(3s)) << this->explain();
        EXPECT_EQ(program.exitCode(), 1);
    }
    EXPECT_TRUE(this->installerFolders().empty());
    EXPECT_TRUE(this->startedPrograms().empty());
    const std::uintmax_t partial = std::filesystem::file_size(this->downloadFolder() / "big.bin");
    ASSERT_GT(partial, 0u);
    ASSERT_LT(partial, SlowFile::kSize);

    // Without a question, the next run resumes the file where it ends and starts the program.
    OwnedProcess& again = this->start(copy, {"--yes"}, kEnglish);
    ASSERT_TRUE(again.waitForExit(60s)) << this->explain();
    EXPECT_EQ(again.exitCode(), 0) << this->explain();
    EXPECT_EQ(this->slow_->ranges(),
              std::vector<std::string>{"bytes=" + std::to_string(partial) + "-"});
    // The start program runs on its own, after the downloader may have ended.
    EXPECT_TRUE(eventually([&] {
        return this->startedPrograms() == std::vector<std::string>{"start"};
    })) << this->explain();
}

TYPED_TEST_P(DialogBehaviours, AnUnreachableServiceOpensTheProxyDialogWhoseProxyIsSavedAndUsed) {
    using namespace behaviours;
    const TinyProxy proxy;
    OwnedProcess& program = this->start(
        this->stampedCopy("https://localhost:1", {"--proxy-help-address",
                                                   "https://zelto.example/proxy"}),
        {}, kEnglish);
    WindowId dialog = this->waitForWindow(kProxyCaption);
    this->shots_.framedShot(dialog, "proxy");
    // The help address is the one text in blue (the desktop's link colour); it is a link: Tab
    // from the field reaches it, Enter opens it in the browser.
    const std::size_t blue = this->shots_.shot(dialog, "proxy-inside").countPixels([](const Rgb& pixel) {
        return pixel.b > 180 && pixel.r < 90 && pixel.b > pixel.g + 80;
    });
    EXPECT_GT(blue, 50u);
    this->x_.key(dialog, "Tab Return");
    EXPECT_TRUE(eventually([&] { return this->opened() == "https://zelto.example/proxy\n"; }))
        << this->opened() << this->explain();
    this->x_.key(dialog, "shift+Tab");

    // Typing ticks the box, Enter is OK: both keys saved, and the new run goes through the proxy
    // and fails again.
    this->x_.type(dialog, proxy.address());
    this->x_.key(dialog, "Return");
    ASSERT_TRUE(this->x_.windowGone(dialog, 30s)) << this->explain();
    const std::string saved = "enable_proxy = true\nproxy = " + proxy.address() + "\n";
    EXPECT_EQ(this->savedSettings(), saved);
    dialog = this->waitForWindow(kProxyCaption);
    EXPECT_TRUE(proxy.sawConnect("localhost:1")) << proxy.log() << this->explain();

    // Escape is Cancel and saves nothing more, also after more typing; the progress dialog
    // waits with Resume, which tries again.
    this->x_.type(dialog, "more");
    this->x_.key(dialog, "Escape");
    ASSERT_TRUE(this->x_.windowGone(dialog, 30s)) << this->explain();
    EXPECT_EQ(this->savedSettings(), saved);
    const WindowId window = this->waitForWindow(kTitle);
    clickButton(this->x_, window, DialogButton::action);
    dialog = this->waitForWindow(kProxyCaption);
    this->x_.key(dialog, "Escape");
    ASSERT_TRUE(this->x_.windowGone(dialog, 30s)) << this->explain();

    // Escape on the progress dialog is Exit.
    this->x_.key(window, "Escape");
    ASSERT_TRUE(program.waitForExit(30s)) << this->explain();
    EXPECT_EQ(program.exitCode(), 1);
}

// A failure in the user's language: the red bar, the title in that language, the installer
// folder shown for starting by hand, the reason in a field the user can select and copy, and
// Enter pressing the one button left, Exit, also with the focus in that field.
TYPED_TEST_P(DialogBehaviours, AnErrorShowsItsReasonInTheUsersLanguageForCopying) {
    using namespace behaviours;
    this->addProductStartingNothing();
    const std::filesystem::path copy = this->stampedCopy(this->serviceUrl(), {});
    for (const std::string& lang : {kEnglish, std::string("de_DE.UTF-8")}) {
        SCOPED_TRACE(lang);
        const std::string language = lang.substr(0, 2);
        const std::vector<std::filesystem::path> before = this->installerFolders();
        OwnedProcess& program = this->start(copy, {"--yes"}, lang);
        const WindowId window = this->waitForWindow(textIn(lang, common::cloud::IDS_TITLE));
        // The reason comes in a message after the one that turns the bar red.
        std::optional<std::pair<int, int>> point;
        ASSERT_TRUE(this->shots_.eventuallyShows(window, "error-" + language, [&](const Image& image) {
            const std::optional<Box> bar = image.boundingBox(rgbOf(gui::kBarError));
            point = bar ? errorTextPoint(image, *bar) : std::nullopt;
            return point && !hasColour(image, gui::kBarNormal);
        })) << this->explain();
        this->shots_.framedShot(window, "error-framed-" + language);
        EXPECT_TRUE(program.running());
        // The file manager may take the focus when it comes: the keys go to the dialog after.
        std::vector<std::filesystem::path> delivered = this->installerFolders();
        std::erase_if(delivered, [&](const auto& folder) {
            return std::find(before.begin(), before.end(), folder) != before.end();
        });
        ASSERT_EQ(delivered.size(), 1u) << this->explain();
        EXPECT_TRUE(this->folderShown(delivered[0])) << this->explain();

        this->x_.focus(window);
        this->x_.click(window, point->first, point->second);
        this->x_.key(window, "ctrl+a ctrl+c");
        const std::string heading = textIn(lang, common::cloud::IDS_UNABLE_TO_LAUNCH);
        std::string copied;
        EXPECT_TRUE(eventually([&] {
            copied = this->x_.run("/usr/bin/xclip", {"-o", "-selection", "clipboard"}).standardOutput;
            return copied.find(heading) != std::string::npos &&
                   copied.find("not-there") != std::string::npos;
        })) << copied << this->explain();
        this->x_.key(window, "Return");
        ASSERT_TRUE(program.waitForExit(30s)) << this->explain();
        EXPECT_EQ(program.exitCode(), 1);
    }
    EXPECT_TRUE(this->startedPrograms().empty());
}

TYPED_TEST_P(DialogBehaviours, JapaneseTexts) {
    using namespace behaviours;
    const std::string japanese = "ja_JP.UTF-8";
    const std::string title = textIn(japanese, common::cloud::IDS_TITLE);
    ASSERT_NE(title, kTitle);
    // Without a stamped reference id the dialog shows its error state at once and stays.
    OwnedProcess& program = this->start(this->unstampedProgram(), {}, japanese);
    const WindowId window = this->waitForWindow(title);
    ASSERT_TRUE(this->shots_.eventuallyShows(window, "japanese", [](const Image& image) {
        return hasColour(image, gui::kBarTrack);
    })) << this->explain();
    this->shots_.framedShot(window, "japanese-framed");
    this->x_.key(window, "Escape");
    ASSERT_TRUE(program.waitForExit(30s)) << this->explain();
    EXPECT_EQ(program.exitCode(), 1);
}

REGISTER_TYPED_TEST_SUITE_P(DialogBehaviours,
                            DownloadPauseResumeAndTheQuestionAnsweredWithTheKeyboard,
                            ExitWhileDownloadingEndsAtOnceAndTheNextRunResumes,
                            AnUnreachableServiceOpensTheProxyDialogWhoseProxyIsSavedAndUsed,
                            AnErrorShowsItsReasonInTheUsersLanguageForCopying, JapaneseTexts);

}  // namespace quorin::test
