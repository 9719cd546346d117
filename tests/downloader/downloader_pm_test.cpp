/*
 * Tests drive a DownloaderPM monitor with progress reports and check the messages it posts to a
 * MessageQueue that plays the window. The fixture's play helper runs a table of Step rows. For
 * each row it calls progress, drains the queue with takeAll, and then either compares the one
 * posted message's id, wParam and fraction or text payload, or expects nothing at all. SetUp pins
 * the language to English so that localized captions such as the size label are predictable.
 * Further tests cover cancelling from the same thread and from another thread, a window that has
 * been released, and the fixed numbering of the dialog message ids.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "downloader/dialog_messages.h"
#include "downloader/downloader_pm.h"
#include "platform/message_queue.h"
#include "tests/test_util/env_override.h"

namespace quorin::common::cloud {
namespace {

using platform::Message;
using platform::MessageQueue;

// One report and what it must post (nothing when `id` is 0).
struct Step {
    // Kept as int rather than ProgressKind so that rows can hold values outside the enum, such as
    // 0, 8 and -1; play casts it.
    int kind;
    int now;
    int total;
    std::string text;
    unsigned id = 0;
    std::uintptr_t wParam = 0;
    // play checks this before payloadText, so a row should set at most one of the two; a row with
    // neither requires an empty payload.
    std::optional<double> fraction = std::nullopt;
    std::optional<std::wstring> payloadText = std::nullopt;
};

// The test window: a queue that records everything the monitor posts.
class DownloaderPMTest : public testing::Test {
protected:
    // LC_ALL, LC_MESSAGES and LANGUAGE take precedence over LANG in locale lookup, so they are
    // cleared to let LANG alone choose the language, which SizeNoticeUsesTheUsersLanguage changes.
    void SetUp() override { env_.unset("LC_ALL").unset("LC_MESSAGES").unset("LANGUAGE").set("LANG", "en_US.UTF-8"); }

    void play(const std::vector<Step>& steps) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            // Naming the row index and its inputs lets a failure point straight at the table row
            // that caused it.
            SCOPED_TRACE("step " + std::to_string(i) + ": kind " + std::to_string(step.kind) + " " +
                         std::to_string(step.now) + "/" + std::to_string(step.total) + " '" +
                         step.text + "'");
            EXPECT_TRUE(monitor_.progress(static_cast<ProgressKind>(step.kind), step.now,
                                          step.total, step.text));
            // Draining after every report means each row sees only the messages its own report
            // produced.
            const std::vector<Message> posted = window_->takeAll();
            if (step.id == 0) {
                // gtest builds the streamed text only when the expectation fails, so front() is
                // read only on a non-empty vector; it prints the id as an offset from kWmApp.
                EXPECT_TRUE(posted.empty()) << "posted message " << posted.front().id - platform::kWmApp;
                continue;
            }
            // An assert rather than an expect, so a missing message ends the step before front()
            // is read.
            ASSERT_EQ(posted.size(), 1u);
            const Message& message = posted.front();
            EXPECT_EQ(message.id, step.id);
            EXPECT_EQ(message.wParam, step.wParam);
            if (step.fraction) {
                ASSERT_TRUE(message.hasFraction());
                EXPECT_DOUBLE_EQ(message.fraction(), *step.fraction);
            } else if (step.payloadText) {
                ASSERT_TRUE(message.hasText());
                EXPECT_EQ(message.text(), *step.payloadText);
            } else {
                EXPECT_TRUE(std::holds_alternative<std::monostate>(message.payload));
            }
        }
    }

    test::EnvOverride env_;
    std::shared_ptr<MessageQueue> window_ = std::make_shared<MessageQueue>();
    // Members initialize in declaration order, so window_ already exists when the monitor is built
    // from it.
    DownloaderPM monitor_{window_};
};

// Worked values: 0.50005 lies 0.00005 above 0.5 and is dropped; 0.5002 lies 0.0002 above and
// posts; 0.4 falls and is dropped; -5/-10 would divide to 0.5 but is rejected for its negative
// total.
TEST_F(DownloaderPMTest, ProgressPostsOnlyRisingFractionsAtLeastATenThousandthApart) {
    play({
        {Progress, 5, 0, ""},      // no total
        {Progress, 5, -10, ""},    // negative total
        {Progress, 0, 10, ""},     // nothing done yet
        {Progress, 5000, 10000, "", WM_DL_PROGRESS, 0, 0.5},
        {Progress, 50005, 100000, ""},  // 0.50005: too close
        {Progress, 5002, 10000, "", WM_DL_PROGRESS, 0, 0.5002},
        {Progress, 4000, 10000, ""},  // falling
        {Progress, 10000, 10000, "", WM_DL_PROGRESS, 0, 1.0},
        {Progress, -5, -10, ""},
    });
}

TEST_F(DownloaderPMTest, UnzipNoticeRestartsTheBarForExtraction) {
    play({
        {Progress, 10, 10, "", WM_DL_PROGRESS, 0, 1.0},
        {Notice, 0, 0, "unzip:///home/u/Desktop/Zelto#2", WM_DL_EXTRACTING, 0, {}, L"/home/u/Desktop/Zelto#2"},
        {Progress, 1, 100, "", WM_DL_PROGRESS, 0, 0.01},
    });
}

TEST_F(DownloaderPMTest, Md5NoticesStartAndAdvanceTheCheck) {
    play({
        {Notice, 0, 0, "md5:///tmp/caf\xC3\xA9.zip", WM_DL_CHECKING_FILE, 0, {}, L"/tmp/caf\u00e9.zip"},
        {Notice, 5, 10, "md5:///tmp/caf\xC3\xA9.zip", WM_DL_CHECK_PROGRESS, 0, 0.5},
        {Notice, 50004, 100000, "md5:///tmp/x"},  // too close to 0.5
        {Notice, 0, 10, "md5:///tmp/x"},          // nothing checked
        {Notice, 5, -1, "md5:///tmp/x"},          // negative total counts as fraction 0
        {Notice, 6, 10, "md5:///tmp/x", WM_DL_CHECK_PROGRESS, 0, 0.6},
        // The download bar's fraction is separate from the check's.
        {Progress, 1, 10, "", WM_DL_PROGRESS, 0, 0.1},
        // md5info:// starts the check fraction again; it posts nothing itself.
        {Notice, 0, 0, "md5info://x"},
        {Notice, 1, 10, "md5:///tmp/y", WM_DL_CHECK_PROGRESS, 0, 0.1},
    });
}

TEST_F(DownloaderPMTest, TagsAreFoundAnywhereAndTheFirstTagInOrderDecides) {
    play({
        // The text is cut at a fixed index (7th or 9th character), wherever the tag stands.
        {Notice, 0, 0, "xmd5://path", WM_DL_CHECKING_FILE, 0, {}, L"/path"},
        {Notice, 0, 0, "file_length unzip://dir", WM_DL_EXTRACTING, 0, {}, L"gth unzip://dir"},
        {Notice, 0, 0, "unzipnum://3"},
        {Notice, 0, 123456, "file_length", WM_DL_TOTAL_SIZE, 123456, {}, L"Size:"},
    });
}

TEST_F(DownloaderPMTest, ShortMd5NoticeGivesAnEmptyPath) {
    // Nothing stands after the tag, so the cut yields an empty path instead of failing.
    ASSERT_TRUE(monitor_.progress(Notice, 0, 0, "md5://"));
    const auto posted = window_->takeAll();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].id, WM_DL_CHECKING_FILE);
    EXPECT_EQ(posted[0].text(), L"");
}

TEST_F(DownloaderPMTest, FileNamesContributeTheirPresentBytesOnce) {
    // A first report of a name posts RESUMED_BYTES with now as wParam, and repeats of that name
    // post INFO with kFileName. Names compare case-sensitively: Setup#1.zip counts as new and
    // posts its 0 bytes.
    play({
        {Notice, 300, 1000, "setup#1.zip", WM_DL_RESUMED_BYTES, 300, {}, L"setup#1.zip"},
        {Notice, 300, 1000, "setup#1.zip", WM_DL_INFO, kFileName, {}, L"setup#1.zip"},
        {Notice, 500, 500, "reference", WM_DL_INFO, kFileName, {}, L"reference"},
        {Notice, 0, 500, "reference", WM_DL_INFO, kFileName, {}, L"reference"},
        {Notice, 0, 700, "Setup#1.zip", WM_DL_RESUMED_BYTES, 0, {}, L"Setup#1.zip"},  // exact names
        {Notice, 0, 0, "", WM_DL_INFO, 0, {}, L""},
        {Notice, 4, 4, "", WM_DL_INFO, 0, {}, L""},  // empty text is never remembered
        {Notice, 1, 2, "\xE6\x97\xA5 file", WM_DL_RESUMED_BYTES, 1, {}, L"\u65e5 file"},
        {Notice, 1, 2, "\xE6\x97\xA5 file", WM_DL_INFO, kFileName, {}, L"\u65e5 file"},
    });
}

// Transfers overlap: a transfer begun before the latest one reports its resumed bytes late, and
// that count must not name its file, or the status line would turn back to it.
TEST_F(DownloaderPMTest, ResumedBytesOfARunningTransferNameNoFile) {
    play({
        {Notice, 1200, 2000, "/dl/older.bin", WM_DL_RESUMED_BYTES, 1200, {}, L"/dl/older.bin"},
        {Notice, 0, 500, "/dl/newer.bin", WM_DL_RESUMED_BYTES, 0, {}, L"/dl/newer.bin"},
        {Notice, 1200, 2000, "resumed://older.bin", WM_DL_RESUMED_BYTES, 1200},
        {Notice, 7, 9, "resumed://", WM_DL_RESUMED_BYTES, 7},
        // Only at the start does the tag count: elsewhere the text is a file's.
        {Notice, 0, 0, "/dl/resumed://x", WM_DL_INFO, kFileName, {}, L"/dl/resumed://x"},
    });
}

TEST_F(DownloaderPMTest, CompletedFailedAndQuietKinds) {
    // Completed carries 100 in wParam. Kinds 0, 8 and -1, UploadProgress and Aborted post nothing,
    // yet progress still returns true for each of them.
    play({
        {Completed, 0, 0, "", WM_DL_DOWNLOAD_COMPLETE, 100},
        // A failed attempt is a reason to show, not the run's error: the next attempt may mend it.
        {Failed, 0, 0, "HTTP 404 Not Found", WM_DL_INFO, kAttemptFailed, {}, L"HTTP 404 Not Found"},
        {TransferFailed, 0, 0, "Couldn't resolve host name", WM_DL_INFO, kAttemptFailed, {},
         L"Couldn't resolve host name"},
        {0, 1, 2, "x"},
        {UploadProgress, 1, 2, ""},
        {Aborted, 0, 0, "stopped"},
        {8, 1, 2, "x"},
        {-1, 1, 2, "x"},
    });
}

TEST_F(DownloaderPMTest, SizeNoticeUsesTheUsersLanguage) {
    // Set after SetUp has run and before any report, so the size caption is looked up in German.
    env_.set("LANG", "de_DE.UTF-8");
    play({{Notice, 0, 2048, "file_length", WM_DL_TOTAL_SIZE, 2048, {}, L"Gr\u00f6\u00dfe:"}});
}

TEST_F(DownloaderPMTest, AfterCancelEveryReportAnswersStopAndPostsNothing) {
    EXPECT_FALSE(monitor_.isCancelled());
    monitor_.cancel();
    EXPECT_TRUE(monitor_.isCancelled());
    // Every kind from 0 to 8 returns false after cancel, including those that would otherwise
    // post, and the queue stays empty.
    for (int kind = 0; kind <= 8; ++kind) {
        EXPECT_FALSE(monitor_.progress(static_cast<ProgressKind>(kind), 1, 2, "name")) << kind;
        EXPECT_FALSE(monitor_.progress(static_cast<ProgressKind>(kind), 0, 0, "md5://x")) << kind;
    }
    EXPECT_TRUE(window_->takeAll().empty());
}

TEST_F(DownloaderPMTest, CancelFromAnotherThreadStopsAReportingLoop) {
    // The thread cancels only after a first message arrives, so the loop must report until a
    // fraction clears the posting rule; it waits ten seconds per try and retries indefinitely.
    std::thread pauser([this] {
        while (window_->waitNext(std::chrono::seconds(10)).has_value() == false) {
        }
        monitor_.cancel();
    });
    int reports = 0;
    while (monitor_.progress(Progress, reports + 1, 1'000'000'000, "")) {
        ++reports;
        // Bounds the loop, so a monitor that never stops fails the test instead of running on.
        ASSERT_LT(reports, 1'000'000'000);
    }
    pauser.join();
    EXPECT_TRUE(monitor_.isCancelled());
    EXPECT_GT(reports, 0);
}

TEST_F(DownloaderPMTest, WindowGoneMeansMessagesAreDroppedAndReportsGoOn) {
    // Drops the fixture's reference to the queue; every report must still return true.
    window_.reset();
    EXPECT_TRUE(monitor_.progress(Progress, 1, 2, ""));
    EXPECT_TRUE(monitor_.progress(Notice, 0, 0, "unzip://x"));
    EXPECT_TRUE(monitor_.progress(Failed, 0, 0, "boom"));
}

TEST(DialogMessages, NumbersAreFixedOffsetsFromWmApp) {
    EXPECT_EQ(platform::kWmApp, 0x8000u);
    const unsigned numbers[] = {WM_DL_PROGRESS,       WM_DL_FINISHED,         WM_DL_ERROR,
                                WM_DL_DOWNLOADING,    WM_DL_STATUS,           WM_DL_TOTAL_SIZE,
                                WM_DL_CHECKING_FILE,  WM_DL_RESUMED_BYTES,    WM_DL_DOWNLOAD_COMPLETE,
                                WM_DL_CHECK_PROGRESS, WM_DL_EXTRACTING,       WM_DL_INFO};
    for (unsigned i = 0; i < std::size(numbers); ++i) {
        // Ids are kWmApp plus one upward in the listed order, so WM_DL_PROGRESS is 0x8001 and
        // WM_DL_INFO is 0x800C.
        EXPECT_EQ(numbers[i], 0x8000u + 1 + i);
    }
    EXPECT_EQ(WM_DL_NO_CONNECTION, 0x8000u + 14);
}

}  // namespace
}  // namespace quorin::common::cloud
