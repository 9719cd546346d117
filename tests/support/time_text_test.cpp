#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <locale>
#include <regex>

#include "support/time_text.h"

namespace quorin::common::cloud {
namespace {

namespace pt = boost::posix_time;
namespace greg = boost::gregorian;

// Restores the global locale that a test replaced.
class GlobalLocaleGuard {
public:
    GlobalLocaleGuard() : saved_(std::locale()) {}
    ~GlobalLocaleGuard() { std::locale::global(saved_); }

private:
    std::locale saved_;
};

TEST(StagingTimeStamp, DayEnglishMonthYearAndTimeWithDashes) {
    EXPECT_EQ(stagingTimeStamp(pt::ptime(greg::date(2024, 3, 5), pt::time_duration(9, 7, 2))),
              "05-Mar-2024_09-07-02");
    EXPECT_EQ(stagingTimeStamp(pt::ptime(greg::date(1999, 12, 31), pt::time_duration(23, 59, 59))),
              "31-Dec-1999_23-59-59");
}

TEST(StagingTimeStamp, MonthStaysEnglishUnderAnotherGlobalLocale) {
    GlobalLocaleGuard guard;
    try {
        std::locale::global(std::locale("de_DE.UTF-8"));
    } catch (const std::runtime_error&) {
        FAIL() << "de_DE.UTF-8 is not generated here; run the test set-up script";
    }
    EXPECT_EQ(stagingTimeStamp(pt::ptime(greg::date(2024, 3, 5), pt::time_duration(9, 7, 2))),
              "05-Mar-2024_09-07-02");
}

TEST(StagingTimeStamp, NowHasTheStampShape) {
    EXPECT_TRUE(std::regex_match(stagingTimeStampNow(),
                                 std::regex(R"(\d\d-[A-Z][a-z][a-z]-\d{4}_\d\d-\d\d-\d\d)")));
}

TEST(DurationText, SimpleTextOfDurationsAndSpecialValues) {
    const std::pair<pt::time_duration, const char*> cases[] = {
        {pt::seconds(3725), "01:02:05"},
        {pt::hours(100), "100:00:00"},
        {pt::seconds(0), "00:00:00"},
        {pt::milliseconds(-1500), "-00:00:01.500000"},
        {pt::time_duration(pt::not_a_date_time), "not-a-date-time"},
        {pt::time_duration(pt::pos_infin), "+infinity"},
        {pt::time_duration(pt::neg_infin), "-infinity"},
    };
    for (const auto& [duration, expected] : cases) {
        EXPECT_EQ(durationText(duration), expected);
    }
}

}  // namespace
}  // namespace quorin::common::cloud
