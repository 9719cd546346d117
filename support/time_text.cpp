/*
 * Formats the program's own time texts with Boost.Date_Time: staging stamps through a time facet
 * on a classic-locale stream, durations through the library's simple string form.
 */
#include "support/time_text.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <locale>
#include <sstream>

namespace quorin::common::cloud {

std::string stagingTimeStamp(const boost::posix_time::ptime& localTime) {
    std::ostringstream out;
    // The classic locale keeps month abbreviations English; the stream owns the facet.
    out.imbue(std::locale(std::locale::classic(),
                          new boost::posix_time::time_facet("%d-%b-%Y_%H-%M-%S")));
    out << localTime;
    return out.str();
}

std::string stagingTimeStampNow() {
    // second_clock has whole-second resolution, so the stamp carries no fraction.
    return stagingTimeStamp(boost::posix_time::second_clock::local_time());
}

std::string durationText(const boost::posix_time::time_duration& duration) {
    return boost::posix_time::to_simple_string(duration);
}

}  // namespace quorin::common::cloud
