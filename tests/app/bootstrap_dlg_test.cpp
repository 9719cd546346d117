#include "app/bootstrap_dlg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "downloader/dialog_messages.h"
#include "support/deployment_values.h"
#include "tests/app/fake_clock.h"
#include "tests/app/recording_view.h"
#include "tests/test_util/captured_log.h"
#include "tests/test_util/env_override.h"

namespace quorin::common::cloud {
namespace {

using platform::Message;
using platform::Payload;
using platform::Question;

constexpr int kMiB = 1024 * 1024;

// A run that only counts how the dialog drives it.
class FakeRun : public DownloadRun {
public:
    void start() override { ++starts; }
    void cancel() override { ++cancels; }
    bool ended() const override { return hasEnded; }

    int starts = 0;
    int cancels = 0;
    bool hasEnded = false;
};

// One dialog with its view, clock and the runs it has made.
struct Harness {

    // Opens the dialog (which starts the first run) and forgets the calls of the set-up.
    void open() {
        dlg.OnInitDialog();
        view.calls.clear();
    }
    int post(unsigned id, std::uintptr_t wParam = 0, Payload payload = {}) {
        return dlg.handleMessage(Message{id, wParam, std::move(payload)});
    }
    int progressAt(long second, double fraction) {
        clock.at(second);
        return post(WM_DL_PROGRESS, 0, fraction);
    }
    // Where `call` first is among the view's calls; the number of calls when it is not.
    std::size_t indexOf(const std::wstring& call) const {
        return static_cast<std::size_t>(std::find(view.calls.begin(), view.calls.end(), call) -
                                        view.calls.begin());
    }
    bool called(const std::wstring& call) const { return indexOf(call) < view.calls.size(); }

    test::FakeClock clock;
    test::RecordingView view;
    std::vector<std::shared_ptr<FakeRun>> runs;
    BootstrapDlg dlg{view, clock, [this] {
                         runs.push_back(std::make_shared<FakeRun>());
                         return runs.back();
                     }};
};

// English texts whatever the machine's locale, a stamped reference id unless a test says
// otherwise, and the dialog's log lines kept out of the test output.
class BootstrapDlgTest : public testing::Test {
protected:
    BootstrapDlgTest() {
        env_.set("LC_ALL", "en_US.UTF-8").set("LANG", "en_US.UTF-8").set("LANGUAGE", "en_US");
        overrideDeploymentValue(DeploymentField::RefId, "5f3c0a7e91d24b68");
    }
    ~BootstrapDlgTest() override { overrideDeploymentValue(DeploymentField::RefId, std::nullopt); }

private:
    test::EnvOverride env_;
    test::CapturedLog quiet_{ERROR};
};

TEST_F(BootstrapDlgTest, OpeningShowsTheWindowAndStartsTheFirstRun) {
    test::CapturedLog log(INFO);
    Harness h;
    h.dlg.OnInitDialog();

    ASSERT_EQ(h.runs.size(), 1u);
    EXPECT_EQ(h.runs[0]->starts, 1);
    EXPECT_EQ(h.dlg.downloader(), h.runs[0]);
    EXPECT_TRUE(h.dlg.running());
    EXPECT_FALSE(h.dlg.paused());
    EXPECT_EQ(h.view.title, L"Zelto - Downloading Software");
    EXPECT_EQ(h.view.exitText, L"Exit");
    EXPECT_EQ(h.view.status, L"Initializing download");
    EXPECT_EQ(h.view.actionText, L"Pause");
    EXPECT_TRUE(h.view.actionVisible);
    EXPECT_EQ(h.view.barState, BarState::Normal);
    EXPECT_EQ(h.view.barPosition, 0);
    EXPECT_EQ(h.view.left, L"");
    EXPECT_EQ(h.view.right, L"");
    EXPECT_TRUE(log.has("INFO: Initializing Dialog\n"));
}

TEST_F(BootstrapDlgTest, WithoutAReferenceIdNothingIsDownloadedAndOnlyExitRemains) {
    const std::optional<std::string> emptyIds[] = {std::nullopt, std::string()};
    for (const auto& refId : emptyIds) {
        SCOPED_TRACE(refId ? "empty override" : "unstamped program");
        overrideDeploymentValue(DeploymentField::RefId, refId);
        Harness h;
        h.dlg.OnInitDialog();

        EXPECT_TRUE(h.runs.empty());
        EXPECT_EQ(h.dlg.downloader(), nullptr);
        EXPECT_FALSE(h.dlg.running());
        EXPECT_EQ(h.view.status, L"An unknown error occured.");
        EXPECT_EQ(h.view.barState, BarState::Error);
        EXPECT_FALSE(h.view.actionVisible);
        EXPECT_EQ(h.view.exitText, L"Exit");
    }
}

TEST_F(BootstrapDlgTest, RemainingTimeAppearsPastTwoMiBAndCountsDownBetweenEstimates) {
    struct Step {
        long second;  // since the dialog was created
        double fraction;
        const wchar_t* right;
        const char* why;
    };
    // 100 MiB in all, nothing resumed; the timed stretch starts with the first report at 1 s.
    const Step steps[] = {
        {1, 1.0 / 64, L"", "1.56 MiB is too little to estimate from"},
        {15, 1.0 / 32, L"", "past 2 MiB, but the dialog is not more than 15 s old"},
        {16, 0.02, L"", "exactly 2 MiB is not past 2 MiB"},
        {21, 3.0 / 64, L"Time left: 00:06:46", "first estimate: 95.31 MiB left at 240 KiB/s"},
        {31, 1.0 / 16, L"Time left: 00:06:36", "counts down: no new estimate within 15 s"},
        {36, 5.0 / 64, L"Time left: 00:06:31", "15 s after the last estimate is not more than 15 s"},
        {40, 7.0 / 64, L"Time left: 00:05:17", "new estimate: 89.06 MiB left at 287 KiB/s"},
        {50, 1.0 / 8, L"Time left: 00:05:07", "counts down from the new estimate"},
        {60, 31.0 / 32, L"Time left: 00:00:01", "new estimate near the end: 3.13 MiB left at 1.64 MiB/s"},
        {70, 63.0 / 64, L"Time left: 00:00:00", "the expected end has passed: no negative time"},
    };
    Harness h;
    h.open();
    h.post(WM_DL_TOTAL_SIZE, 100 * kMiB, std::wstring(L"Size:"));
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.second) + " s: " + step.why);
        EXPECT_EQ(h.progressAt(step.second, step.fraction), 1);
        EXPECT_EQ(h.view.right, step.right);
    }
}

TEST_F(BootstrapDlgTest, AReportThatStartsTheFirstTimedStretchShowsNoTime) {
    // Past 2 MiB and 15 s at once, but with no time measured the rate is infinite and the
    // estimate would be a meaningless "00:00:00".
    Harness h;
    h.open();
    h.post(WM_DL_TOTAL_SIZE, 100 * kMiB, std::wstring(L"Size:"));
    h.progressAt(20, 1.0 / 32);
    EXPECT_EQ(h.view.right, L"");
}

TEST_F(BootstrapDlgTest, CheckingAFileStopsTheClockOfTheEstimate) {
    Harness h;
    h.open();
    h.post(WM_DL_TOTAL_SIZE, 100 * kMiB, std::wstring(L"Size:"));
    h.progressAt(1, 1.0 / 64);
    h.clock.at(11);
    EXPECT_EQ(h.post(WM_DL_CHECKING_FILE, 0, std::wstring(L"/home/ann/Zelto/data/core.pak")), 1);
    EXPECT_EQ(h.view.status, L"Checking download...");
    EXPECT_EQ(h.view.right, L"core.pak");
    EXPECT_EQ(h.view.left, L"");

    // 10 timed seconds before the check and none since the transfer went on at 100 s: 4.69 MiB
    // at 480 KiB/s leaves 203 s.
    h.progressAt(100, 3.0 / 64);
    EXPECT_EQ(h.view.right, L"Time left: 00:03:23");
}

// While files arrive the status line names the file the run turned to last, also after a check
// and for a file that is resumed.
TEST_F(BootstrapDlgTest, TheStatusLineNamesTheFileBeingDownloaded) {
    Harness h;
    h.open();
    h.post(WM_DL_TOTAL_SIZE, 100 * kMiB, std::wstring(L"Size:"));
    h.post(WM_DL_DOWNLOADING);
    EXPECT_EQ(h.view.status, L"Downloading");
    h.post(WM_DL_INFO, kFileName, std::wstring(L"core.pak"));
    EXPECT_EQ(h.view.status, L"Downloading core.pak");
    h.progressAt(1, 1.0 / 64);
    h.post(WM_DL_CHECKING_FILE, 0, std::wstring(L"/home/ann/Zelto/data/core.pak"));
    EXPECT_EQ(h.view.status, L"Checking download...");
    // The next file's name comes while the check is still shown; its bytes end the check.
    h.post(WM_DL_RESUMED_BYTES, kMiB, std::wstring(L"data#more.zip"));
    EXPECT_EQ(h.view.status, L"Checking download...");
    h.progressAt(2, 2.0 / 64);
    EXPECT_EQ(h.view.status, L"Downloading data#more.zip");
    EXPECT_EQ(h.view.right, L"") << "not the checked file's name";
    EXPECT_EQ(h.view.left, L"Size: 3.12 MB of 100 MB");

    // "Download Starting" and the like are no file names.
    h.post(WM_DL_INFO, 0, std::wstring(L"Download Starting"));
    EXPECT_EQ(h.view.status, L"Downloading data#more.zip");
    h.post(WM_DL_DOWNLOAD_COMPLETE);
    h.post(WM_DL_INFO, kFileName, std::wstring(L"late.txt"));
    EXPECT_EQ(h.view.status, L"Download complete.");
}

// Exit during delivery (or the clean-up after it) stops the run after its current step: the
// dialog says so and ends once the run has ended, and asks nothing more meanwhile.
TEST_F(BootstrapDlgTest, ExitDuringDeliveryWaitsForTheRunsCurrentStep) {
    Harness h;
    h.open();
    h.post(WM_DL_DOWNLOADING);
    h.post(WM_DL_DOWNLOAD_COMPLETE);
    h.post(WM_DL_EXTRACTING, 0, std::wstring(L"setup.zip"));
    h.view.calls.clear();
    h.dlg.OnExit();
    EXPECT_FALSE(h.view.endResult.has_value());
    EXPECT_EQ(h.runs[0]->cancels, 1);
    EXPECT_EQ(h.view.status, L"Finishing the current step, then the program ends...");
    EXPECT_FALSE(h.view.actionVisible);
    h.dlg.OnActionButton();  // hidden: no Pause of the run that delivers
    EXPECT_EQ(h.runs[0]->cancels, 1);
    EXPECT_FALSE(h.dlg.paused());
    h.dlg.OnExit();  // pressed again: still waiting, cancelled once
    EXPECT_EQ(h.runs[0]->cancels, 1);

    h.post(WM_DL_STATUS, 0, std::wstring(L"Extracting installer."));
    EXPECT_EQ(h.view.status, L"Finishing the current step, then the program ends...");
    auto question = std::make_shared<Question>();
    std::future<bool> answer = question->answer.get_future();
    h.post(platform::kQuestionMessage, 0, question);
    EXPECT_FALSE(answer.get());
    EXPECT_FALSE(h.called(L"askYesNo"));

    h.runs[0]->hasEnded = true;
    h.post(WM_DL_RUN_ENDED);
    ASSERT_TRUE(h.view.endResult.has_value());
    EXPECT_EQ(h.view.endDelay, std::chrono::milliseconds(0));

    // Before the delivery, Exit ends at once: what is on disk is resumed next time.
    Harness early;
    early.open();
    early.post(WM_DL_DOWNLOADING);
    early.dlg.OnExit();
    EXPECT_EQ(early.view.endDelay, std::chrono::milliseconds(0));
    EXPECT_EQ(early.runs[0]->cancels, 0);
}

// Pause keeps the size line: what is on disk is what the next run resumes from.
TEST_F(BootstrapDlgTest, PauseKeepsTheSizeLine) {
    Harness h;
    h.open();
    h.post(WM_DL_TOTAL_SIZE, 100 * kMiB, std::wstring(L"Size:"));
    h.post(WM_DL_DOWNLOADING);
    h.progressAt(10, 1.0 / 16);
    h.progressAt(30, 1.0 / 8);
    ASSERT_EQ(h.view.left, L"Size: 12.50 MB of 100 MB");
    ASSERT_NE(h.view.right, L"");
    h.dlg.OnActionButton();
    EXPECT_EQ(h.view.status, L"Download Paused");
    EXPECT_EQ(h.view.left, L"Size: 12.50 MB of 100 MB");
    EXPECT_EQ(h.view.right, L"");
}

TEST_F(BootstrapDlgTest, PauseCancelsTheRunAndResumeStartsANewOneKeepingTheCounts) {
    Harness h;
    h.open();
    h.post(WM_DL_TOTAL_SIZE, 100 * kMiB, std::wstring(L"Size:"));
    h.post(WM_DL_RESUMED_BYTES, 4 * kMiB);

    h.dlg.OnActionButton();
    EXPECT_TRUE(h.dlg.paused());
    EXPECT_FALSE(h.dlg.running());
    EXPECT_EQ(h.view.status, L"Download Paused");
    EXPECT_EQ(h.view.actionText, L"Resume");
    EXPECT_EQ(h.view.barState, BarState::Paused);
    EXPECT_EQ(h.runs[0]->cancels, 1);

    h.dlg.OnActionButton();
    ASSERT_EQ(h.runs.size(), 2u);
    EXPECT_EQ(h.runs[1]->starts, 1);
    EXPECT_EQ(h.runs[0]->cancels, 1);
    EXPECT_EQ(h.dlg.downloader(), h.runs[1]);
    EXPECT_TRUE(h.dlg.running());
    EXPECT_FALSE(h.dlg.paused());
    EXPECT_EQ(h.view.status, L"Resuming download...");
    EXPECT_EQ(h.view.actionText, L"Pause");
    EXPECT_EQ(h.view.barState, BarState::Normal);

    // The 4 MiB resumed before the pause still count as present, not as transferred: of
    // 4.69 MiB done, 0.69 MiB is too little to estimate from; of 12.5 MiB done 10 s later,
    // 8.5 MiB in 20 s leave 87.5 MiB for 205 s.
    h.progressAt(20, 1.0 / 64);
    h.progressAt(30, 3.0 / 64);
    EXPECT_EQ(h.view.right, L"");
    h.progressAt(40, 1.0 / 8);
    EXPECT_EQ(h.view.right, L"Time left: 00:03:25");
}

TEST_F(BootstrapDlgTest, PausedOrFailedDialogIgnoresWhatWouldChangeTheScreen) {
    struct Case {
        const char* name;
        Message message;
        int result;  // the same when paused and when failed
    };
    const Case cases[] = {
        {"progress", {WM_DL_PROGRESS, 0, 0.5}, 0},
        {"check progress", {WM_DL_CHECK_PROGRESS, 0, 0.5}, 0},
        {"downloading", {WM_DL_DOWNLOADING, 0, {}}, 0},
        {"status", {WM_DL_STATUS, 0, std::wstring(L"Extracting installer.")}, 0},
        {"checking file", {WM_DL_CHECKING_FILE, 0, std::wstring(L"/tmp/a.bin")}, 0},
        {"download complete", {WM_DL_DOWNLOAD_COMPLETE, 100, {}}, 0},
        {"extracting", {WM_DL_EXTRACTING, 0, std::wstring(L"/tmp/installer")}, 0},
        {"total size", {WM_DL_TOTAL_SIZE, 4096, std::wstring(L"Size:")}, 1},
        {"resumed bytes", {WM_DL_RESUMED_BYTES, 1024, {}}, 1},
        {"info", {WM_DL_INFO, 0, std::wstring(L"Download Starting")}, 1},
        {"the unused number", {platform::kWmApp + 13, 0, {}}, 1},
        {"an unknown number", {platform::kWmApp + 15, 0, {}}, 0},
    };
    for (const bool paused : {true, false}) {
        for (const Case& c : cases) {
            if (!paused && c.message.id == WM_DL_INFO) {
                continue;  // after an error, information is its reason: shown, tested below
            }
            SCOPED_TRACE(std::string(c.name) + (paused ? " while paused" : " after an error"));
            Harness h;
            h.open();
            if (paused) {
                h.dlg.OnActionButton();
            } else {
                h.post(WM_DL_ERROR, 0, std::wstring(L"Unable to save files."));
            }
            h.view.calls.clear();

            EXPECT_EQ(h.dlg.handleMessage(c.message), c.result);
            EXPECT_EQ(h.view.calls, std::vector<std::wstring>{});
        }
    }
}

TEST_F(BootstrapDlgTest, ErrorWhilePausedIsIgnoredAndTheResumedRunProceeds) {
    Harness h;
    h.open();
    h.dlg.OnActionButton();
    EXPECT_EQ(h.post(WM_DL_ERROR, 0, std::wstring(L"Transfer aborted")), 0);
    EXPECT_FALSE(h.dlg.failed());

    h.dlg.OnActionButton();
    EXPECT_EQ(h.runs.size(), 2u);
    EXPECT_EQ(h.post(WM_DL_DOWNLOADING), 1);
    EXPECT_EQ(h.view.status, L"Downloading");
    EXPECT_EQ(h.view.actionText, L"Pause");
    // The ignored error did not keep the window open either.
    h.post(WM_DL_FINISHED);
    EXPECT_EQ(h.view.endResult, 0);
}

TEST_F(BootstrapDlgTest, ErrorShowsTheFailureLogsItsTextAndDisablesTheActionButton) {
    test::CapturedLog log(ERROR);
    Harness h;
    h.open();
    h.post(WM_DL_CHECKING_FILE, 0, std::wstring(L"/tmp/set/core.pak"));

    EXPECT_EQ(h.post(WM_DL_ERROR, 0, std::wstring(L"Unable to launch installer.")), 1);
    EXPECT_TRUE(h.dlg.failed());
    EXPECT_EQ(h.view.left, L"Error");
    EXPECT_EQ(h.view.right, L"");
    EXPECT_EQ(h.view.status, L"Unable to launch installer.") << "not the phase that was running";
    EXPECT_EQ(h.view.actionText, L"Close");
    EXPECT_FALSE(h.view.actionVisible);
    EXPECT_EQ(h.view.barState, BarState::Error);
    EXPECT_TRUE(log.has("ERROR: Download failed: Unable to launch installer.\n"));
    EXPECT_EQ(h.view.errorText, L"Unable to launch installer.");

    h.view.calls.clear();
    h.dlg.OnActionButton();
    EXPECT_EQ(h.runs.size(), 1u);
    EXPECT_EQ(h.runs[0]->cancels, 0);
    EXPECT_TRUE(h.view.calls.empty());
    // A later error still acts: only a pause makes the dialog deaf to errors.
    EXPECT_EQ(h.post(WM_DL_ERROR, 0, std::wstring(L"Unable to save files.")), 1);
}

TEST_F(BootstrapDlgTest, InformationAfterAnErrorIsItsReasonAndIsShown) {
    test::CapturedLog log(ERROR);
    Harness h;
    h.open();
    h.view.calls.clear();
    EXPECT_EQ(h.post(WM_DL_INFO, 0, std::wstring(L"Download Starting")), 1);
    EXPECT_TRUE(h.view.calls.empty());  // before an error: for the log only

    h.post(WM_DL_ERROR, 0, std::wstring(L"Unable to save files."));
    const std::wstring reason = L"Cannot write /home/u/Desktop/Zelto/setup.bin: No space left on device";
    EXPECT_EQ(h.post(WM_DL_INFO, 0, reason), 1);
    EXPECT_EQ(h.view.errorText, reason);
    EXPECT_EQ(h.view.status, L"Unable to save files.");
    EXPECT_TRUE(log.has("ERROR: Download failed because: Cannot write /home/u/Desktop/Zelto/setup.bin"));

    // An empty text, or one that arrives while paused, shows nothing.
    h.view.calls.clear();
    EXPECT_EQ(h.post(WM_DL_INFO, 0, std::wstring()), 1);
    EXPECT_TRUE(h.view.calls.empty());
}

// A failed attempt that the run mends is a reason shown on the way, not the run's failure: the
// bar stays green and the dialog closes after "Download complete." as after any success.
TEST_F(BootstrapDlgTest, AFailedAttemptThatTheRunMendsIsNoFailure) {
    test::CapturedLog log(WARNING);
    Harness h;
    h.open();
    h.progressAt(1, 0.2);
    const std::wstring reason = L"big.bin: the downloaded bytes do not match the MD5 digest of the listing";
    EXPECT_EQ(h.post(WM_DL_INFO, kAttemptFailed, reason), 1);
    EXPECT_EQ(h.view.errorText, reason);
    EXPECT_FALSE(h.dlg.failed());
    EXPECT_EQ(h.view.barState, BarState::Normal);
    EXPECT_TRUE(log.has("WARNING: An attempt failed: big.bin: the downloaded bytes"));

    h.progressAt(2, 0.6);
    EXPECT_EQ(h.view.barState, BarState::Normal);
    h.post(WM_DL_DOWNLOAD_COMPLETE);
    h.post(WM_DL_FINISHED);
    EXPECT_TRUE(h.dlg.finished());
    EXPECT_FALSE(h.dlg.failed());
    EXPECT_EQ(h.view.endResult, 0);
    EXPECT_EQ(h.view.endDelay, std::chrono::milliseconds(1000));

    // While paused, a cancelled transfer's failure is the pause's own and shows nothing.
    Harness paused;
    paused.open();
    paused.dlg.OnActionButton();
    paused.view.calls.clear();
    paused.post(WM_DL_INFO, kAttemptFailed, std::wstring(L"Operation was aborted"));
    EXPECT_TRUE(paused.view.calls.empty());
}

TEST_F(BootstrapDlgTest, FinishedClosesOneSecondLaterUnlessAnErrorCameFirst) {
    for (const bool errorFirst : {false, true}) {
        SCOPED_TRACE(errorFirst ? "after an error" : "without an error");
        Harness h;
        h.open();
        h.progressAt(1, 0.5);
        if (errorFirst) {
            h.post(WM_DL_ERROR, 0, std::wstring(L"Unable to launch installer."));
        }
        h.view.calls.clear();

        EXPECT_EQ(h.post(WM_DL_FINISHED), 1);
        EXPECT_TRUE(h.dlg.finished());
        EXPECT_EQ(h.view.status, L"Download complete.");
        EXPECT_EQ(h.view.left, L"");
        EXPECT_FALSE(h.view.actionVisible);
        EXPECT_FALSE(h.view.progressVisible);
        if (errorFirst) {
            EXPECT_EQ(h.view.endResult, std::nullopt);
        } else {
            ASSERT_FALSE(h.view.calls.empty());
            EXPECT_EQ(h.view.calls.back(), L"endDialog 0 after 1000");
        }
    }
}

TEST_F(BootstrapDlgTest, ProgressOfNothingBeforeTheTransferPausesTheBar) {
    const Payload nothingDone[] = {Payload{}, Payload{0.0}};
    for (const Payload& payload : nothingDone) {
        SCOPED_TRACE(payload.index() == 0 ? "no payload" : "fraction 0");
        Harness h;
        h.open();
        EXPECT_EQ(h.post(WM_DL_PROGRESS, 0, payload), 1);
        EXPECT_EQ(h.view.barState, BarState::Paused);
        EXPECT_FALSE(h.called(L"showProgress"));

        h.progressAt(3, 0.25);
        EXPECT_EQ(h.view.barState, BarState::Normal);
        EXPECT_EQ(h.view.barPosition, 25);
        EXPECT_TRUE(h.called(L"showProgress"));

        // Once timing, a report of nothing keeps the bar normal.
        h.post(WM_DL_PROGRESS, 0, payload);
        EXPECT_EQ(h.view.barState, BarState::Normal);
    }
}

TEST_F(BootstrapDlgTest, EachOkOfTheProxyDialogStartsANewRun) {
    Harness h;
    h.open();
    h.view.proxyAnswers = {true, true};
    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE("connection check failure " + std::to_string(attempt));
        h.view.calls.clear();
        EXPECT_EQ(h.post(WM_DL_NO_CONNECTION), 1);

        // The reason is on screen before the proxy dialog opens.
        EXPECT_LT(h.indexOf(L"status Could not communicate with the Zelto Cloud"),
                  h.indexOf(L"proxyDialog"));
        ASSERT_EQ(h.runs.size(), attempt + 1);
        EXPECT_EQ(h.runs.back()->starts, 1);
        EXPECT_EQ(h.runs[attempt - 1]->cancels, 0);  // it has ended on its own
        EXPECT_EQ(h.view.status, L"Initializing download");
        EXPECT_EQ(h.view.actionText, L"Pause");
        EXPECT_TRUE(h.dlg.running());
        EXPECT_FALSE(h.dlg.restartPending());
    }
    // With the restart done, the button pauses again.
    h.dlg.OnActionButton();
    EXPECT_TRUE(h.dlg.paused());
    EXPECT_EQ(h.runs.back()->cancels, 1);
}

// The dialog shows the check's reasons; after an OK whose proxy failed too, it says so.
TEST_F(BootstrapDlgTest, TheProxyDialogShowsWhyAndWhetherTheLastProxyFailedToo) {
    Harness h;
    h.open();
    h.view.proxyAnswers = {true, false, false};
    const std::wstring reasons =
        L"the server refused the connection or could not be reached\nServer: https://c.example\n"
        L"Proxy: none entered here";
    h.post(WM_DL_NO_CONNECTION, 0, reasons);
    h.post(WM_DL_NO_CONNECTION, 0,
           std::wstring(L"the proxy refused the connection (status 403)\nServer: https://c.example\n"
                        L"Proxy: p.example:3128 (entered in this dialog)"));
    h.dlg.OnActionButton();  // Resume after Cancel: no proxy was accepted this time
    h.post(WM_DL_NO_CONNECTION, 0, reasons);

    ASSERT_EQ(h.view.proxyReasons.size(), 3u);
    EXPECT_EQ(h.view.proxyReasons[0],
              (std::vector<std::wstring>{L"the server refused the connection or could not be reached",
                                         L"Server: https://c.example", L"Proxy: none entered here"}));
    EXPECT_EQ(h.view.proxyReasons[1].front(),
              L"With the proxy settings entered, the connection failed again: the proxy refused the "
              L"connection (status 403)");
    EXPECT_EQ(h.view.proxyReasons[1].back(), L"Proxy: p.example:3128 (entered in this dialog)");
    EXPECT_EQ(h.view.proxyReasons[2].front(),
              L"the server refused the connection or could not be reached");
}

TEST_F(BootstrapDlgTest, CancelledProxyDialogWaitsForResume) {
    Harness h;
    h.open();
    EXPECT_EQ(h.post(WM_DL_NO_CONNECTION), 1);
    EXPECT_TRUE(h.called(L"proxyDialog"));
    EXPECT_EQ(h.runs.size(), 1u);
    EXPECT_EQ(h.view.status, L"Could not communicate with the Zelto Cloud");
    EXPECT_EQ(h.view.actionText, L"Resume");
    EXPECT_TRUE(h.dlg.restartPending());

    h.dlg.OnActionButton();
    ASSERT_EQ(h.runs.size(), 2u);
    EXPECT_EQ(h.runs[1]->starts, 1);
    EXPECT_EQ(h.runs[0]->cancels, 0);
    EXPECT_EQ(h.view.status, L"Initializing download");
    EXPECT_EQ(h.view.actionText, L"Pause");
    EXPECT_FALSE(h.dlg.restartPending());
    EXPECT_FALSE(h.dlg.paused());
}

TEST_F(BootstrapDlgTest, NoConnectionWhilePausedDoesNotTurnTheNextPauseIntoARestart) {
    Harness h;
    h.open();
    h.dlg.OnActionButton();  // Pause while the connection check still runs
    h.view.proxyAnswers = {false};
    h.post(WM_DL_NO_CONNECTION);  // never ignored
    h.dlg.OnActionButton();       // Resume
    ASSERT_EQ(h.runs.size(), 2u);
    EXPECT_FALSE(h.dlg.restartPending());

    h.dlg.OnActionButton();  // Pause must pause, not start a third run
    EXPECT_EQ(h.runs.size(), 2u);
    EXPECT_TRUE(h.dlg.paused());
    EXPECT_EQ(h.runs[1]->cancels, 1);
}

TEST_F(BootstrapDlgTest, QuestionIsAskedThroughTheViewAndAnsweredEvenWhilePaused) {
    for (const bool yes : {true, false}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        Harness h;
        h.open();
        h.dlg.OnActionButton();
        h.view.yesNoAnswer = yes;
        auto question = std::make_shared<Question>();
        question->text = L"Do you want to start the installation process now?";
        question->caption = L"Start Install";
        std::future<bool> answer = question->answer.get_future();
        const Message message{platform::kQuestionMessage, 0, question};

        EXPECT_EQ(h.dlg.handleMessage(message), 1);
        ASSERT_EQ(h.view.questions.size(), 1u);
        EXPECT_EQ(h.view.questions[0].text, question->text);
        EXPECT_EQ(h.view.questions[0].caption, L"Start Install");
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(answer.get(), yes);

        // The same question handed over again: no second answer can be given, and none throws.
        h.view.yesNoAnswer = !yes;
        EXPECT_EQ(h.dlg.handleMessage(message), 1);
    }
}

TEST_F(BootstrapDlgTest, SizeLineShowsDoneAndTotalOnceTheTotalIsKnown) {
    struct Case {
        int total;
        double fraction;
        const wchar_t* left;
    };
    const Case cases[] = {
        {4096, 0.375, L"Size: 1.50 KB of 4 KB"},
        {3 * kMiB, 0.5, L"Size: 1.50 MB of 3 MB"},
        {1000, 0.5, L"Size: 500 B of 1000 B"},
        {0, 0.5, L""},  // no total yet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.total) + " bytes");
        Harness h;
        h.open();
        h.post(WM_DL_TOTAL_SIZE, static_cast<std::uintptr_t>(c.total), std::wstring(L"Size:"));
        h.progressAt(1, c.fraction);
        EXPECT_EQ(h.view.left, c.left);
    }
}

TEST_F(BootstrapDlgTest, PhaseMessagesSetTheTexts) {
    struct Case {
        const char* name;
        unsigned id;
        Payload payload;
        const wchar_t* status;
        const wchar_t* left;
        const wchar_t* right;
    };
    const Case cases[] = {
        {"downloading", WM_DL_DOWNLOADING, {}, L"Downloading", L"", L""},
        {"status", WM_DL_STATUS, std::wstring(L"Connecting"), L"Connecting", L"Size: 2 KB of 4 KB",
         L""},
        {"checking a file in a folder", WM_DL_CHECKING_FILE, std::wstring(L"/tmp/set/core.pak"),
         L"Checking download...", L"", L"core.pak"},
        {"checking a bare file name", WM_DL_CHECKING_FILE, std::wstring(L"core.pak"),
         L"Checking download...", L"", L"core.pak"},
        // As the Windows program names its files.
        {"checking a file in a Windows folder", WM_DL_CHECKING_FILE,
         std::wstring(L"C:\\Users\\ann\\AppData\\Local\\Temp\\quorin_dlSET1\\core.pak"),
         L"Checking download...", L"", L"core.pak"},
        {"extracting", WM_DL_EXTRACTING, std::wstring(L"/tmp/installer"), L"Extracting installer.",
         L"Size: 2 KB of 4 KB", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.open();
        h.post(WM_DL_TOTAL_SIZE, 4096, std::wstring(L"Size:"));
        h.progressAt(1, 0.5);

        EXPECT_EQ(h.post(c.id, 0, c.payload), 1);
        EXPECT_EQ(h.view.status, c.status);
        EXPECT_EQ(h.view.left, c.left);
        EXPECT_EQ(h.view.right, c.right);
        EXPECT_EQ(h.view.barState, BarState::Normal);
    }
}

TEST_F(BootstrapDlgTest, DownloadCompleteFillsTheBarAndHidesTheControls) {
    test::CapturedLog log(INFO);
    Harness h;
    h.open();
    h.post(WM_DL_TOTAL_SIZE, 4096, std::wstring(L"Size:"));
    h.progressAt(1, 0.5);

    EXPECT_EQ(h.post(WM_DL_DOWNLOAD_COMPLETE, 100), 1);
    EXPECT_EQ(h.view.status, L"Download complete.");
    EXPECT_EQ(h.view.barPosition, 100);
    EXPECT_EQ(h.view.left, L"");
    EXPECT_FALSE(h.view.actionVisible);
    EXPECT_FALSE(h.view.progressVisible);
    EXPECT_FALSE(h.dlg.finished());
    EXPECT_TRUE(log.has("INFO: Download of source has completed successfully.\n"));

    // Extraction brings the bar and its texts back.
    h.post(WM_DL_EXTRACTING, 0, std::wstring(L"/tmp/installer"));
    EXPECT_TRUE(h.view.progressVisible);
}

TEST_F(BootstrapDlgTest, PercentIsLoggedOncePerChangeWithThePhasesLabel) {
    test::CapturedLog log(DEBUG);
    Harness h;
    h.open();
    for (const double fraction : {0.25, 0.255, 0.26}) {
        h.progressAt(1, fraction);
    }
    // Checking moves the percent without a log line; a download report at that percent adds none.
    h.post(WM_DL_CHECK_PROGRESS, 0, 0.5);
    h.progressAt(2, 0.5);
    h.post(WM_DL_EXTRACTING, 0, std::wstring(L"/tmp/installer"));
    h.progressAt(3, 0.01);

    EXPECT_EQ(log.count("DEBUG: Download progress: 25\n"), 1u);
    EXPECT_EQ(log.count("DEBUG: Download progress: 26\n"), 1u);
    EXPECT_EQ(log.count("progress: 50\n"), 0u);
    EXPECT_EQ(log.count("DEBUG: Uncompressing progress: 1\n"), 1u);
    EXPECT_EQ(log.count("progress: "), 3u);
}

TEST_F(BootstrapDlgTest, RefreshWritesOnlyWhatChanged) {
    Harness h;
    h.open();
    h.post(WM_DL_TOTAL_SIZE, 4096, std::wstring(L"Size:"));
    h.progressAt(1, 0.5);
    h.view.calls.clear();

    // The same percent and the same size line: nothing to draw.
    h.progressAt(2, 0.5001);
    EXPECT_TRUE(h.view.calls.empty());

    h.post(WM_DL_STATUS, 0, std::wstring(L"Connecting"));
    h.post(WM_DL_STATUS, 0, std::wstring(L"Connecting"));
    EXPECT_EQ(h.view.calls, (std::vector<std::wstring>{L"status Connecting"}));
}

TEST_F(BootstrapDlgTest, ExitEndsAtOnceWithoutStoppingTheRun) {
    Harness h;
    h.open();
    h.dlg.OnExit();
    EXPECT_EQ(h.view.endResult, 0);
    EXPECT_EQ(h.view.endDelay, std::chrono::milliseconds(0));
    EXPECT_EQ(h.runs[0]->cancels, 0);
}

}  // namespace
}  // namespace quorin::common::cloud
