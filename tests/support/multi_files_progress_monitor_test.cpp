#include <gtest/gtest.h>

#include <memory>

#include "support/multi_files_progress_monitor.h"
#include "tests/support/recording_monitor.h"

namespace quorin::common::cloud {
namespace {

using test::RecordingMonitor;
using test::Report;
using Reports = std::vector<Report>;

class MultiFilesTest : public testing::Test {
protected:
    // Wraps inner_. Construction already sends the "file_length" notice, which most tests discard
    // with inner_->take().
    std::shared_ptr<MultiFilesProgressMonitor> make(const MultiFilesProgressMonitor::SizeMap& sizes) {
        auto multi = std::make_shared<MultiFilesProgressMonitor>(inner_, sizes);
        return multi;
    }
    std::shared_ptr<RecordingMonitor> inner_ = std::make_shared<RecordingMonitor>();
};

TEST_F(MultiFilesTest, CombinesFilesIntoOneCountOverTheSet) {
    auto multi = make({{"a.bin", 100}, {"b.bin", 200}});
    // Sizes 100 and 200 give one total report of 300.
    EXPECT_EQ(inner_->take(), (Reports{{Notice, 0, 300, "file_length"}}));

    EXPECT_TRUE(multi->progress(Progress, 50, 100, "https://h/a.bin"));
    // Completed sets a.bin to its full 100 without a report, so b.bin's 20 is reported as 120 of
    // 300.
    EXPECT_TRUE(multi->progress(Completed, 100, 100, "/dl/a.bin"));
    EXPECT_TRUE(multi->progress(Progress, 20, 200, "https://h/b.bin"));
    EXPECT_EQ(inner_->take(), (Reports{{Progress, 50, 300, "https://h/a.bin"},
                                       {Progress, 120, 300, "https://h/b.bin"}}));
}

// Transfers that run at once each count their own bytes; a file's count ends in its size when
// it completes, and a new attempt's reports replace the failed one's.
TEST_F(MultiFilesTest, TransfersOfSeveralFilesAtOnceAddUp) {
    auto multi = make({{"a.bin", 100}, {"b.bin", 200}, {"c.bin", 300}});
    inner_->take();
    multi->progress(Progress, 30, 100, "https://h/a.bin");
    multi->progress(Progress, 50, 200, "https://h/b.bin");
    // a.bin's count is replaced, not added: its 60 plus b.bin's 50 gives 110.
    multi->progress(Progress, 60, 100, "https://h/a.bin");
    multi->progress(Completed, 200, 200, "/dl/b.bin");
    // b.bin completed at 200, so c.bin's 10 gives 60 + 200 + 10 = 270.
    multi->progress(Progress, 10, 300, "https://h/c.bin");
    multi->progress(Progress, 0, 100, "https://h/a.bin");  // a's next attempt
    // A text that names no listed file still adds its own count: 210 + 7 = 217.
    multi->progress(Progress, 7, 30, "https://h/unlisted");
    EXPECT_EQ(inner_->take(), (Reports{{Progress, 30, 600, "https://h/a.bin"},
                                       {Progress, 80, 600, "https://h/b.bin"},
                                       {Progress, 110, 600, "https://h/a.bin"},
                                       {Progress, 270, 600, "https://h/c.bin"},
                                       {Progress, 210, 600, "https://h/a.bin"},
                                       {Progress, 217, 600, "https://h/unlisted"}}));
}

TEST_F(MultiFilesTest, FirstReportOfAResumedTransferRecordsTheBytesAlreadyThere) {
    auto multi = make({{"a.bin", 100}, {"b.bin", 200}});
    inner_->take();
    multi->progress(Completed, 100, 100, "/dl/a.bin");
    // 150 of 200 bytes on disk: the transfer only counts the 50 that remain.
    EXPECT_TRUE(multi->progress(Progress, 0, 50, "https://h/b.bin"));
    EXPECT_TRUE(multi->progress(Progress, 10, 50, "https://h/b.bin"));
    // The resume report is not forwarded as Progress; its notice gives 200 - 50 + 0 = 150 present.
    // The next report counts 100 for a.bin, 150 resumed and 10 transferred: 260.
    EXPECT_EQ(inner_->take(), (Reports{{Notice, 150, 200, "resumed://b.bin"},
                                       {Progress, 260, 300, "https://h/b.bin"}}));
}

TEST_F(MultiFilesTest, ResumeIsRecordedOnceAndItsBytesStayUntilTheFileCompletes) {
    auto multi = make({{"b.bin", 200}});
    inner_->take();
    multi->progress(Progress, 0, 50, "https://h/b.bin");  // resume with 150 present
    // Refetched from the start: the recorded 150 still count until Completed.
    multi->progress(Progress, 20, 200, "https://h/b.bin");
    multi->progress(Progress, 5, 60, "https://h/b.bin");  // looks like a resume but is not recorded again
    multi->progress(Completed, 200, 200, "/dl/b.bin");
    multi->progress(Progress, 0, 200, "https://h/other");
    // The next report gives 150 + 5 = 155. Completed brings b.bin to exactly 200, and the unlisted
    // text adds 0, so the last report is 200.
    EXPECT_EQ(inner_->take(), (Reports{{Notice, 150, 200, "resumed://b.bin"},
                                       {Progress, 170, 200, "https://h/b.bin"},
                                       {Progress, 155, 200, "https://h/b.bin"},
                                       {Progress, 200, 200, "https://h/other"}}));
}

TEST_F(MultiFilesTest, QuietKindsAndPassedThroughKinds) {
    auto multi = make({{"a.bin", 100}});
    inner_->take();
    // UploadProgress is neither counted nor forwarded, and the answer is still true.
    EXPECT_TRUE(multi->progress(UploadProgress, 1, 2, "a.bin"));
    EXPECT_TRUE(multi->progress(Completed, 0, 0, ""));  // end of a transfer: changes nothing
    EXPECT_TRUE(multi->progress(Progress, 10, 100, "a.bin"));
    // Failure, notice, abort and unknown kinds, 0 among them, reach the inner monitor unchanged;
    // the notice that names a.bin is not counted.
    multi->progress(Failed, 1, 2, "boom");
    multi->progress(TransferFailed, 3, 4, "timeout");
    multi->progress(Notice, 5, 6, "md5:///x/a.bin");
    multi->progress(Aborted, 7, 8, "a.bin");
    multi->progress(static_cast<ProgressKind>(0), 9, 10, "zero");
    EXPECT_EQ(inner_->take(), (Reports{{Progress, 10, 100, "a.bin"},
                                       {Failed, 1, 2, "boom"},
                                       {TransferFailed, 3, 4, "timeout"},
                                       {Notice, 5, 6, "md5:///x/a.bin"},
                                       {Aborted, 7, 8, "a.bin"},
                                       {0, 9, 10, "zero"}}));
}

TEST_F(MultiFilesTest, InnerAnswerIsPassedBackForCombinedAndForwardedReports) {
    auto stopping = std::make_shared<RecordingMonitor>(false);
    MultiFilesProgressMonitor multi(stopping, {{"a.bin", 100}});
    // Its total of 100 equals a.bin's size, so no resume is recorded; combined and forwarded
    // reports return the inner answer, here false.
    EXPECT_FALSE(multi.progress(Progress, 1, 100, "a.bin"));
    EXPECT_FALSE(multi.progress(Failed, 0, 0, "x"));
    // The resume notice's answer is ignored.
    EXPECT_TRUE(multi.progress(Progress, 0, 10, "a.bin"));
}

TEST_F(MultiFilesTest, RowIsTheFirstNameInByteOrderThatTheTextContains) {
    auto multi = make({{"a.zip", 100}, {"data.zip", 1000}, {"quorin-referenceFile.zip", 40}});
    inner_->take();
    // "data.zip" contains "a.zip", which sorts first: the report counts against a.zip.
    multi->progress(Progress, 0, 60, "https://h/data.zip");
    // ".reference" in a URL belongs to the reference archive.
    multi->progress(Progress, 0, 30, "https://cdn/x.reference");
    // Each notice is the row's size less the report's total: a.zip 100 - 60 = 40, and the
    // reference archive 40 - 30 = 10.
    EXPECT_EQ(inner_->take(), (Reports{{Notice, 40, 100, "resumed://a.zip"},
                                       {Notice, 10, 40, "resumed://quorin-referenceFile.zip"}}));
}

TEST_F(MultiFilesTest, RowChoiceMatchesASearchOfTheTextForEveryName) {
    // Names of many lengths that contain one another, and texts built from them.
    const MultiFilesProgressMonitor::SizeMap sizes{
        {"a", 10}, {"a.zip", 10}, {"data.zip", 10}, {"ata", 10}, {"f0001.bin", 10},
        {"f0001.bin.part", 10}, {"setup.zip", 10}, {"quorin-referenceFile.zip", 10},
        {"x#y#z.zip", 10}, {"Grüße.txt", 10}};
    const std::vector<std::string> texts{
        "https://h/data.zip", "/dl/file/SET/f0001.bin.part", "md5:///home/u/f0001.bin",
        "setup.zip", "https://cdn/x.reference", "nothing here", "", "bbb", "x#y#z.zip?x=1",
        "/files/Gr%C3%BC%C3%9Fe.txt", "/files/Grüße.txt", "zzata"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // What the rule says: the first name in byte order found in the text.
        std::string expected;
        // Oracle: walks sizes in its iteration order and stops at the first name the text
        // contains. A text with ".reference" also matches the name holding
        // "quorin-referenceFile.zip". "bbb", "nothing here" and the empty text match no name.
        for (const auto& [name, size] : sizes) {
            const bool reference = text.find(".reference") != std::string::npos &&
                                   name.find("quorin-referenceFile.zip") != std::string::npos;
            if (text.find(name) != std::string::npos || reference) {
                expected = name;
                break;
            }
        }
        // A fresh monitor for each text, because a row once found is remembered for that text.
        auto multi = make(sizes);
        inner_->take();
        // A first report with a total below the file's size names the row it counts against.
        multi->progress(Progress, 0, 4, text);
        multi->progress(Progress, 0, 4, text);  // the second time from what was remembered
        const Reports reports = inner_->take();
        // With no match neither report is a resume, so both pass on as Progress. With a match, the
        // notice is the size 10 less the total 4: 6.
        if (expected.empty()) {
            ASSERT_EQ(reports.size(), 2u);
            EXPECT_EQ(reports[0].kind, Progress);
        } else {
            ASSERT_FALSE(reports.empty());
            EXPECT_EQ(reports[0], (Report{Notice, 6, 10, "resumed://" + expected}));
        }
    }
}

TEST_F(MultiFilesTest, TextWithoutAListedNameStillCountsButRecordsNoResume) {
    auto multi = make({{"a.bin", 100}});
    inner_->take();
    // With no row to record a resume against, even the first report, with a total of 30, is
    // forwarded, counting 0 and then 5 against the set's 100.
    multi->progress(Progress, 0, 30, "https://h/unknown");
    multi->progress(Progress, 5, 30, "https://h/unknown");
    EXPECT_EQ(inner_->take(), (Reports{{Progress, 0, 100, "https://h/unknown"},
                                       {Progress, 5, 100, "https://h/unknown"}}));
}

TEST_F(MultiFilesTest, SetsBeyond4GiBSumExactly) {
    constexpr std::int64_t kFiveGiB = 5LL << 30;
    // 5 GiB + 0x7FFFFFFF + 2 = 5 GiB + 0x80000001, a total beyond 32 bits that must be summed
    // exactly.
    auto multi = make({{"a", kFiveGiB}, {"b", 0x7FFFFFFF}, {"c", 2}});
    EXPECT_EQ(inner_->take(), (Reports{{Notice, 0, kFiveGiB + 0x80000001LL, "file_length"}}));
    multi->progress(Completed, 0, 0, "a");
    multi->progress(Completed, 0, 0, "b");
    multi->progress(Progress, 1, 2, "c");
    // Completed a and b plus c's 1 give 5 GiB + 0x7FFFFFFF + 1 = 5 GiB + 0x80000000.
    EXPECT_EQ(inner_->take(),
              (Reports{{Progress, kFiveGiB + 0x80000000LL, kFiveGiB + 0x80000001LL, "c"}}));
    // A transfer resumed 4 GiB into the large file counts what is already on disk.
    auto resumed = make({{"a", kFiveGiB}});
    inner_->take();
    // A total of 1 GiB against a 5 GiB size means 4 GiB were present, plus the 10 this report
    // already counts.
    resumed->progress(Progress, 10, kFiveGiB - (4LL << 30), "a");
    EXPECT_EQ(inner_->take(), (Reports{{Notice, (4LL << 30) + 10, kFiveGiB, "resumed://a"}}));
}

TEST_F(MultiFilesTest, EmptySetReportsZeroTotal) {
    auto multi = make({});
    EXPECT_EQ(inner_->take(), (Reports{{Notice, 0, 0, "file_length"}}));
    EXPECT_TRUE(multi->progress(Progress, 3, 4, "x"));
    // An empty set's total is 0, and an unlisted report passes its count of 3 with that total even
    // though the count exceeds it.
    EXPECT_EQ(inner_->take(), (Reports{{Progress, 3, 0, "x"}}));
}

}  // namespace
}  // namespace quorin::common::cloud
