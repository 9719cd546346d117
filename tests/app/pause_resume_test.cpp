// Pause and Resume through the dialog's logic with real download runs: the paused run stops and
// stays quiet, and the run Resume starts picks up its partial file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/bootstrap_dlg.h"
#include "cloud/cloud_connect.h"
#include "downloader/dialog_messages.h"
#include "downloader/downloader.h"
#include "http/machine_id.h"
#include "platform/message_queue.h"
#include "support/deployment_values.h"
#include "tests/app/fake_clock.h"
#include "tests/app/recording_view.h"
#include "tests/http/test_https_server.h"
#include "tests/http/trust_test_ca.h"
#include "tests/support/md5_text.h"
#include "tests/test_util/captured_log.h"
#include "tests/test_util/eventually.h"
#include "tests/test_util/temp_dir.h"
#include "tests/test_util/test_user.h"

namespace quorin::common::cloud {
namespace {

namespace fs = std::filesystem;
using test::Route;

// gtest takes ownership of the environment and sets it up before any test runs; the pointer is
// kept only so that the registration runs when the file is loaded.
const auto* const trustTestCa = testing::AddGlobalTestEnvironment(new test::TrustTestCa);

TEST(PauseResumeTest, ResumeStartsARunThatResumesThePartialFileAndFinishes) {
    test::TempDir root;
    const test::TestUser user(root / "home");
    // The machine id store lives under the temporary root for this test and is put back at the end
    // with std::nullopt.
    overrideMachineIdStore(MachineIdStore{root / "machine", root / "user", "/etc/machine-id"});
    setRetryWaitMilliseconds(10);  // the paused run's remaining attempts fail at once

    const std::uint64_t size = 3'000'000;
    const std::string content = test::generatedBytes(0, size);
    // The first request for /f/big stops after 1,000,000 of its 3,000,000 bytes, so the first run
    // cannot finish before Pause lands; the request after it is answered by the route in `then`
    // with the whole body.
    Route stalls{.bodySize = size, .hangAfter = 1'000'000};
    stalls.then = {Route{.bodySize = size}};
    // The listing carries the MD5 of the generated bytes, so the resumed file has to match them
    // exactly to pass its check.
    const std::string listing = R"({"fileset":[{"name":"big.bin","url":"/f/big","length":)" +
                                std::to_string(size) + R"(,"md5":")" + test::md5Hex(content) + R"("}]})";
    test::TestHttpsServer server({{"/", Route{.body = "up"}},
                                  {"/dl/files", Route{.headers = {{"Content-Type", "application/json"}},
                                                      .body = listing}},
                                  {"/f/big", stalls}});
    overrideDeploymentValue(DeploymentField::RefId, "PR1");
    overrideDeploymentValue(DeploymentField::BaseUrl, server.baseUrl());

    auto window = std::make_shared<platform::MessageQueue>();
    test::RecordingView view;
    // Any Yes/No question the dialog asks is answered No.
    view.yesNoAnswer = false;
    test::FakeClock clock;
    BootstrapDlg dialog(view, clock, [&]() -> std::shared_ptr<DownloadRun> {
        return Downloader::create(window);
    });
    test::CapturedLog log(INFO);

    dialog.OnInitDialog();
    std::shared_ptr<DownloadRun> pausedRun;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Each turn waits at most 20 ms for a message, so the Resume check below runs often even when
    // nothing is posted; the loop ends when the dialog ends or after 60 seconds.
    while (!view.endResult && std::chrono::steady_clock::now() < deadline) {
        if (pausedRun && pausedRun->ended() && dialog.paused()) {
            dialog.OnActionButton();  // Resume once the paused run has wound down
            EXPECT_EQ(view.status, L"Resuming download...");
        }
        auto message = window->waitNext(std::chrono::milliseconds(20));
        if (!message) {
            continue;
        }
        // This is decided before handleMessage: a fraction above 0 means bytes have reached the
        // disk, so Pause leaves a partial file behind for Resume to pick up.
        const bool reportedBytes = message->id == WM_DL_PROGRESS && message->hasFraction() &&
                                   message->fraction() > 0;
        dialog.handleMessage(*message);
        // `!pausedRun` makes Pause happen only once, and the first run is kept so it can be
        // compared with the run Resume starts.
        if (reportedBytes && !pausedRun) {
            pausedRun = dialog.downloader();
            dialog.OnActionButton();  // Pause
            EXPECT_EQ(view.status, L"Download Paused");
        }
    }

    // The worker posts WM_DL_FINISHED before it removes the download folder: what it leaves on
    // disk is only settled once the run has ended.
    const std::shared_ptr<DownloadRun> lastRun = dialog.downloader();
    ASSERT_TRUE(lastRun);
    EXPECT_TRUE(test::eventually([&] { return lastRun->ended(); }));

    // The overrides are reset before the later ASSERTs, so one of them failing does not leave the
    // overrides in place for other tests.
    overrideDeploymentValue(DeploymentField::RefId, std::nullopt);
    overrideDeploymentValue(DeploymentField::BaseUrl, std::nullopt);
    overrideMachineIdStore(std::nullopt);
    setRetryWaitMilliseconds(2000);
    ASSERT_TRUE(pausedRun);
    EXPECT_EQ(view.endResult, 0);
    EXPECT_TRUE(dialog.finished());
    EXPECT_FALSE(dialog.failed());
    EXPECT_EQ(view.status, L"Download complete.");
    // A different run object shows that Resume started a fresh run instead of reviving the paused
    // one.
    EXPECT_NE(dialog.downloader(), pausedRun);
    EXPECT_TRUE(log.has("Partial file exists -- Resuming")) << log.text();
    EXPECT_TRUE(log.has("Download paused")) << log.text();
    EXPECT_FALSE(log.has("DownloadFiles failed")) << log.text();
    // Without this line in the log, the resumed file passed its MD5 check on the first try and was
    // never deleted and fetched again.
    EXPECT_FALSE(log.has("check -- deleting")) << log.text();
    // After a finished run the download folder is gone, and the file sits in exactly one installer
    // folder.
    EXPECT_FALSE(fs::exists(user.downloadFolder("PR1")));
    ASSERT_EQ(user.installerFolders().size(), 1u);
    EXPECT_EQ(test::readFile(user.installerFolders()[0] / "big.bin"), content);
}

}  // namespace
}  // namespace quorin::common::cloud
