#pragma once

// The dialog's clock, passed in so that tests can move time by hand.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>

namespace quorin::common::cloud {

class DialogClock {
public:
    virtual ~DialogClock() = default;
    // The current UTC time, whole seconds.
    virtual boost::posix_time::ptime now() = 0;
    // Blocks the dialog thread (the pause before the automatic close).
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The system clock and a real sleep.
class SystemDialogClock final : public DialogClock {
public:
    boost::posix_time::ptime now() override;
    void sleep(std::chrono::milliseconds duration) override;
};

}  // namespace quorin::common::cloud
