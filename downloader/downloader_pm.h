#pragma once

// The download run's progress monitor: turns each report of the layers below into at most one
// message to the progress dialog, and carries Pause back to them as the answer "stop".
//
// The status line names the file the run turned to last: a file's name comes from the report of
// its transfer's start, in the order transfers start. Reports that a transfer sends later
// (resumed bytes, "resumed://NAME") never name their file, so that a transfer begun earlier
// cannot turn the status line back to its file.
//
// One instance per download run. `progress` is called on the worker thread only; `cancel` and
// `isCancelled` may be called from any thread. Once cancelled, every report answers false and
// nothing more is posted.

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/messages.h"
#include "support/progress_monitor.h"

namespace quorin::common::cloud {

class DownloaderPM : public ProgressMonitor {
public:
    explicit DownloaderPM(platform::WindowHandle window);

    bool progress(ProgressKind kind, std::int64_t now, std::int64_t total, std::string text) override;

    bool isCancelled() const;
    // Pause: from now on every report answers false. Never undone.
    void cancel();

private:
    void onProgress(std::int64_t now, std::int64_t total);
    void onNotice(std::int64_t now, std::int64_t total, std::string text);
    void onMd5Notice(std::int64_t now, std::int64_t total, const std::string& text);
    void onFileName(std::int64_t now, std::int64_t total, std::string text);
    // Remembers `name`; true when it had not been seen before.
    bool rememberName(std::string name);
    void post(unsigned id, std::uintptr_t wParam, platform::Payload payload = {});
    void postText(unsigned id, std::string_view utf8);

    platform::WindowHandle window_;
    double lastFraction_ = 0;
    double lastCheckFraction_ = 0;
    // File-name notices already seen, in arrival order; the set indexes the deque's strings,
    // which never move once stored.
    std::deque<std::string> seenNames_;
    std::unordered_set<std::string_view> seenIndex_;
    bool cancelled_ = false;
    mutable std::mutex lock_;
};

}  // namespace quorin::common::cloud
