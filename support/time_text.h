#pragma once

// The date and time texts the program writes itself.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <string>

namespace quorin::common::cloud {

// "05-Mar-2024_09-07-02": names a staging folder. Month names are English whatever the locale.
std::string stagingTimeStamp(const boost::posix_time::ptime& localTime);
// The same for the current local wall-clock time, to the second.
std::string stagingTimeStampNow();

// "01:02:05", "100:00:00", "-00:00:01.500000", "not-a-date-time": the simple text of a duration.
std::string durationText(const boost::posix_time::time_duration& duration);

}  // namespace quorin::common::cloud
