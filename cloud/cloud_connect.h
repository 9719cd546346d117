#pragma once

// The client of the cloud service for one download run: the connection check, and the download
// of a whole file set with skip, resume, retry and MD5 verification.

#include <cstdint>
#include <memory>
#include <string>

#include "support/progress_monitor.h"

namespace quorin::common::cloud {

class CloudConnect {
public:
    // Installs the UTF-8 path locale and adds one libcurl global initialisation, which the
    // destructor removes again.
    explicit CloudConnect(std::string baseUrl);
    ~CloudConnect();
    CloudConnect(const CloudConnect&) = delete;
    CloudConnect& operator=(const CloudConnect&) = delete;

    // GET "/" answered 200. Never throws; every failure is logged.
    bool CheckConnection();

    // Lists the file set of `refid` and brings every file into `folder` (UTF-8): complete and
    // intact files are kept, damaged ones fetched again, partial ones resumed where allowed,
    // each file tried up to four times, unless its transfer was stopped by the monitor (Pause):
    // that ends the set at once, because every later attempt would be stopped too and must not
    // touch files that a new run may be writing. True when every file was accepted. A reply without a
    // "fileset" array throws json::Exception; file-system errors pass through too.
    bool DownloadFiles(const std::string& refid, const std::string& folder,
                       std::shared_ptr<ProgressMonitor> monitor);

    // One file at `path` (UTF-8). Used by DownloadFiles; public for tests.
    bool DownloadFile(const std::string& url, const std::string& path, std::int64_t size,
                      const std::string& md5, std::shared_ptr<ProgressMonitor> monitor);

    const std::string& baseUrl() const { return baseUrl_; }

private:
    std::string baseUrl_;
    // The last DownloadFile's transfer was stopped by its monitor.
    bool stoppedByMonitor_ = false;
};

// Pause between two attempts at one file; tests shorten it.
void setRetryWaitMilliseconds(int milliseconds);

}  // namespace quorin::common::cloud
