#pragma once

// A DialogClock that stands still until the test moves it. Sleeping does not block: it moves the
// clock on and, when a journal is given, notes "sleep <ms>" in it (so that a test can see the
// sleep among a view's calls).

#include <boost/date_time/posix_time/posix_time.hpp>
#include <string>
#include <vector>

#include "app/dialog_clock.h"

namespace quorin::test {

class FakeClock : public common::cloud::DialogClock {
public:
    explicit FakeClock(boost::posix_time::ptime start = boost::posix_time::ptime(
                           boost::gregorian::date(2024, 3, 5), boost::posix_time::hours(9)))
        : start_(start), now_(start) {}

    boost::posix_time::ptime now() override { return now_; }
    void sleep(std::chrono::milliseconds duration) override {
        slept.push_back(duration);
        if (journal != nullptr) {
            journal->push_back(L"sleep " + std::to_wstring(duration.count()));
        }
        now_ += boost::posix_time::milliseconds(duration.count());
    }

    // Sets the time to `seconds` after the start.
    void at(long seconds) { now_ = start_ + boost::posix_time::seconds(seconds); }

    std::vector<std::chrono::milliseconds> slept;
    std::vector<std::wstring>* journal = nullptr;

private:
    boost::posix_time::ptime start_;
    boost::posix_time::ptime now_;
};

}  // namespace quorin::test
