#pragma once

// One listed file's way into its local path, an attempt at a time, whoever runs the transfer (a
// connection of its own, or a pool beside other files): what lies on disk first (a complete and
// intact file is kept, a damaged one deleted, a partial one resumed where allowed), then the
// attempt's request, then what its end means (the refusals of CloudResponse, the MD5 and a listed
// SHA-256, a file that cannot be written). Every step logs as CloudConnect::DownloadFile
// documents; reports go to the monitor given, with the file's path as their text.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "support/progress_monitor.h"

namespace quorin::common::cloud {

class CloudResponse;
class DownloadTarget;
class HttpRequest;

// What stands at a file's local path. A link counts as nothing: the file is made afresh in its
// place, never written through it.
struct LocalFile {
    bool present = false;
    std::int64_t size = 0;
    // A file with other names is a delivered installer folder's too: it is read, never written.
    bool shared = false;
};

// Throws filesystem_error when something other than a file stands there (a folder).
LocalFile localFile(const std::string& path);

// A file is resumed only where that pays and is allowed: a partial file (`found` bytes) of one
// larger than 1 MiB, from a host other than our own.
bool willResume(std::int64_t found, std::int64_t size, const std::string& url);

class FileDownload {
public:
    enum class Outcome { Accepted, Failed, Paused };

    // `url`, `path` (UTF-8), `size`, `md5` and `sha256` (may be empty) as listed.
    FileDownload(std::string url, std::string path, std::int64_t size, std::string md5,
                 std::string sha256, std::shared_ptr<ProgressMonitor> monitor);
    ~FileDownload();
    FileDownload(const FileDownload&) = delete;
    FileDownload& operator=(const FileDownload&) = delete;

    // Begins an attempt: logs it and looks at what is on disk. True when the file is there
    // complete and intact, which is then accepted without a transfer (reported Completed).
    bool keptAsItIs();
    // Whether the digest checks of this file report their progress. While other files of the
    // set are in flight the dialog shows their transfer, not a check that is over in an
    // instant, so the set turns them off then.
    void showChecks(bool shown) { showChecks_ = shown; }
    // Tells the monitor that this file's transfer starts (Notice with the bytes already present
    // and the path, which the progress dialog shows as the file it is on); its answer.
    bool announce();
    // Opens the local file for the attempt and makes its request, which reports to the monitor.
    std::shared_ptr<HttpRequest> request();
    // The attempt's transfer ended; `failure` is what it threw (null when nothing). Throws
    // StorageError, logged at ERROR, when the file could not be written: every later attempt
    // would fail the same way. What reached the disk stays.
    Outcome end(std::exception_ptr failure);
    // The transfer was stopped along with others, `paused` or because the set was given up:
    // what arrived stays, for the next run to resume.
    void abandon(bool paused);

    const std::string& url() const { return url_; }
    const std::string& path() const { return path_; }

private:
    bool digestsPass(bool fresh);
    // Where the digest checks report: the monitor, or nowhere while they are not shown.
    std::shared_ptr<ProgressMonitor> checkMonitor() const;

    std::string url_;
    std::string path_;
    std::int64_t size_;
    std::string md5_;     // lower case
    std::string sha256_;  // lower case; empty: not checked
    std::shared_ptr<ProgressMonitor> monitor_;
    bool showChecks_ = true;
    // The attempt's state.
    std::int64_t found_ = 0;
    bool resume_ = false;
    std::shared_ptr<DownloadTarget> file_;
    std::shared_ptr<CloudResponse> response_;
};

}  // namespace quorin::common::cloud
