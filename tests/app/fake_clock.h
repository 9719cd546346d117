#pragma once

// A DialogClock that stands still until the test moves it.

#include <boost/date_time/posix_time/posix_time.hpp>

#include "app/dialog_clock.h"

namespace quorin::test {

class FakeClock : public common::cloud::DialogClock {
public:
    explicit FakeClock(boost::posix_time::ptime start = boost::posix_time::ptime(
                           boost::gregorian::date(2024, 3, 5), boost::posix_time::hours(9)))
        : start_(start), now_(start) {}

    boost::posix_time::ptime now() override { return now_; }

    // Sets the time to `seconds` after the start.
    void at(long seconds) { now_ = start_ + boost::posix_time::seconds(seconds); }


private:
    boost::posix_time::ptime start_;
    boost::posix_time::ptime now_;
};

}  // namespace quorin::test
