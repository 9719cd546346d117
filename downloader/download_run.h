#pragma once

// What the progress dialog needs of a download run: start it, stop it, and (for front ends that
// have no user to wait for) know when its worker is done. `Downloader` is the real run; tests of
// the dialog put their own in its place.

#include <functional>
#include <memory>

#include "platform/messages.h"

namespace quorin::common::cloud {

class DownloadRun {
public:
    virtual ~DownloadRun() = default;

    // Starts the run's worker and returns at once. Called once, on the dialog thread.
    virtual void start() = 0;
    // Pause: asks the run to stop at its next progress report. Never waits; never fails, even
    // before the worker has begun.
    virtual void cancel() = 0;
    // True once the worker has returned, whatever the outcome. False before start().
    virtual bool ended() const = 0;
};

// Makes a new, not yet started run that posts to `window`. Front ends get one from main().
using RunMaker = std::function<std::shared_ptr<DownloadRun>(platform::WindowHandle window)>;

}  // namespace quorin::common::cloud
