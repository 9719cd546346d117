#pragma once

// The dialog's clock, passed in so that tests can move time by hand.

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace quorin::common::cloud {

class DialogClock {
public:
    virtual ~DialogClock() = default;
    // The current UTC time, whole seconds.
    virtual boost::posix_time::ptime now() = 0;
};

class SystemDialogClock final : public DialogClock {
public:
    boost::posix_time::ptime now() override;
};

}  // namespace quorin::common::cloud
