#pragma once

// The client of the cloud service for one download run: the connection check, and the download
// of a whole file set with skip, resume, retry and MD5 (and listed SHA-256) verification.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/progress_monitor.h"

namespace quorin::common::cloud {

class HttpConnection;

class CloudConnect {
public:
    // Installs the UTF-8 path locale and adds one libcurl global initialisation, which the
    // destructor removes again.
    explicit CloudConnect(std::string baseUrl);
    ~CloudConnect();
    CloudConnect(const CloudConnect&) = delete;
    CloudConnect& operator=(const CloudConnect&) = delete;

    // GET "/" answered 200; every failure to reach the service is logged and answered with
    // false. Throws StorageError only for a fault of this machine that no proxy would mend (no
    // private folder for the trusted roots).
    bool CheckConnection();
    // Why the last CheckConnection failed, for the user: what failed (in plain words where there
    // are some), the service's address and the proxy entered in "cloud.ini", one line each.
    // Empty after a success.
    const std::vector<std::string>& connectionFailure() const { return connectionFailure_; }

    // Lists the file set of `refid` and brings every file into `folder` (UTF-8), the program's
    // own download folder. The listing (at most replySizeLimit() bytes, see cloud_response.h) is
    // read first; with a listing key stamped in, its signature is fetched and checked next (see
    // listing_signature.h), and a listing it does not vouch for throws ListingSignatureError
    // before anything is written. A listed name that could leave the folder or forge the log (see
    // unsafeNameReason in listed_file.h) is refused with a logged warning, and a name listed
    // twice is taken once. Then, before any file is fetched:
    //   - every entry of `folder` that is not a plain file the listing names is removed (files,
    //     folders, links; see download_folder.h), so that nothing of an older set is delivered;
    //     a folder that is a link, another user's or open to others' writes throws
    //     platform::UnsafeFolder and nothing is removed;
    //   - the bytes still to fetch (missing files whole, resumable partial files what they lack,
    //     files of the listed length nothing) are compared with the free space of `folder`: too
    //     little throws StorageError, logged at ERROR, and nothing is downloaded.
    // Then the files, several at once (see set_download.h), each as DownloadFile: complete and
    // intact files are kept, damaged ones fetched again, partial ones resumed where allowed, each
    // file tried up to four times, with the retry pause between two attempts at that file while
    // the others go on. A failed attempt ends that file's attempt only; a file that failed its
    // fourth stops every other transfer at once (their partial files stay) and fails the set. A
    // transfer stopped by the monitor (Pause) stops every transfer at once and starts nothing
    // more, because every later attempt would be stopped too and must not touch files that a new
    // run may be writing; partial files stay for that run. A file that cannot be written stops
    // every transfer at once too and throws StorageError. Progress reaches `monitor` summed over
    // the set, on the calling thread; a file's start is reported when its transfer starts, so
    // the last one reported is the file that started most recently. True when every file was
    // accepted. A reply without a "fileset" array throws json::Exception; StorageError as above;
    // other file-system errors pass through too. `accepted`, when given, learns of each file
    // as it is accepted (SetDownload::onAccepted).
    bool DownloadFiles(const std::string& refid, const std::string& folder,
                       std::shared_ptr<ProgressMonitor> monitor,
                       std::function<void(const std::string& path)> accepted = {});

    // One file at `path` (UTF-8), listed with `size` bytes and the hex digest `md5` (compared
    // without regard to case). `url` is fetched as it is when it begins with "https://" or
    // "http://" (any case), else it is a path below the base URL. The file never grows beyond
    // `size`: a body longer than the listing allows (or than its Content-Length or Content-Range)
    // is written up to that point and the attempt fails. A resume answered with anything but the
    // asked-for range writes nothing and removes the file, so that the next attempt starts
    // afresh. A file whose listed name holds "quorin-reference" is accepted without its digest
    // when no listing key is stamped in and the listing gives it no SHA-256.
    // Bytes never go into a file that has other names (the hard links of an installer folder
    // delivered earlier): a fresh download is a new file made after the old name is unlinked,
    // and a partial file with other names is not resumed but fetched afresh. A link at `path`
    // is replaced, never written through.
    // A file that cannot be opened or written (a full disk, a refused name, an I/O error) stops
    // its transfer and throws StorageError ("Cannot write PATH: REASON"): every later attempt
    // would fail the same way. What reached the disk stays, resumable.
    // The same per-file logic as DownloadFiles (file_download.h), over a connection of its own;
    // public for tests.
    // When the listing gives the file's SHA-256 (`sha256`, 64 hex digits in any case), it is
    // checked too, from the same pass over the bytes, and a mismatch is treated as an MD5 one.
    bool DownloadFile(const std::string& url, const std::string& path, std::int64_t size,
                      const std::string& md5, std::shared_ptr<ProgressMonitor> monitor,
                      const std::string& sha256 = {});

    const std::string& baseUrl() const { return baseUrl_; }

private:
    // The connection DownloadFile's transfers go through, kept for the whole run: a new one for
    // every file set up libcurl's transfer machinery again each time, a real cost for many
    // files. `absolute` for a URL of its own, else below the base URL.
    HttpConnection& fileConnection(bool absolute);

    void noteConnectionFailure(const std::string& what);

    std::string baseUrl_;
    std::vector<std::string> connectionFailure_;
    std::unique_ptr<HttpConnection> relativeFiles_;
    std::unique_ptr<HttpConnection> absoluteFiles_;
    // The last DownloadFile's transfer was stopped by its monitor.
    bool stoppedByMonitor_ = false;
};

// Pause between two attempts at one file; tests shorten it.
void setRetryWaitMilliseconds(int milliseconds);

}  // namespace quorin::common::cloud
