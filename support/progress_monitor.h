#pragma once

// The one interface through which long operations (transfers, the download loop, MD5 checks,
// extraction) report progress and learn whether to go on.

#include <cstdint>
#include <string>

namespace quorin::common::cloud {

// The kinds of report. The numbers are fixed: producers may pass them as plain integers.
enum ProgressKind : int {
    UploadProgress = 1,  // request body bytes sent: now of total
    Progress = 2,        // units done of a total
    Completed = 3,       // a transfer, file or extraction is complete
    Failed = 4,          // an error; text describes it
    TransferFailed = 5,  // the transport failed; text is the transport's error text
    Notice = 6,          // a tagged notice ("md5://", "unzip://", "file_length", ...) or a file name
    Aborted = 7,         // a transfer stopped because a report answered false
};

class ProgressMonitor {
public:
    virtual ~ProgressMonitor() = default;

    // `text` is UTF-8. Answers true to go on, false to stop the current transfer or task.
    // `now` and `total` are in the producer's unit (bytes for transfers), 64-bit so that files
    // beyond 4 GiB report true sizes.
    virtual bool progress(ProgressKind kind, std::int64_t now, std::int64_t total,
                          std::string text) = 0;
};

// For work whose progress nobody is shown: hears every report and always goes on.
class UnreportedProgress : public ProgressMonitor {
public:
    bool progress(ProgressKind, std::int64_t, std::int64_t, std::string) override { return true; }
};

}  // namespace quorin::common::cloud
