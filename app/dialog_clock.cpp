#include "app/dialog_clock.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace quorin::common::cloud {

// The second clock: the estimate and its 15-second interval work in whole seconds, and a finer
// clock would only make the remaining time flicker between two texts within one second.
boost::posix_time::ptime SystemDialogClock::now() {
    return boost::posix_time::second_clock::universal_time();
}

}  // namespace quorin::common::cloud
