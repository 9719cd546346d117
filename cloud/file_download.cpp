#include "cloud/file_download.h"

#include <algorithm>
#include <filesystem>

#include "cloud/cloud_response.h"
#include "cloud/download_target.h"
#include "cloud/guarded_transfer.h"
#include "cloud/listed_file.h"
#include "http/http_request.h"
#include "platform/utf8_path.h"
#include "support/deployment_values.h"
#include "support/logging.h"
#include "support/md5_digest.h"
#include "support/storage_error.h"

namespace quorin::common::cloud {
namespace {

// Resuming pays only for files larger than this; smaller ones are fetched again whole.
constexpr std::int64_t kResumeThreshold = 1048576;

// An empty marker (nothing stamped) matches no URL.
bool isOwnHostUrl(const std::string& url) {
    const std::string marker = deploymentValue(DeploymentField::OwnHostMarker);
    return !marker.empty() && url.find(marker) != std::string::npos;
}

// The digests a listing gives for one file, in lower case; an empty sha256 is not checked.
struct Digests {
    std::string md5;
    std::string sha256;
};

// Both digests in one read of the file; the SHA-256 only when `withSha256`.
Digests digestsOf(const std::string& path, bool withSha256,
                  const std::shared_ptr<ProgressMonitor>& monitor) {
    Md5Digest digest(monitor);
    if (withSha256) {
        digest.withSha256();
    }
    digest.updateFromFile(path);
    digest.finalize();
    return {digest.hexDigest(), digest.hexSha256()};
}

// Why `actual` does not stand for the file the listing describes, or empty when it does. A
// listed SHA-256 that is no SHA-256 at all can never be met: such a file is refused, not taken
// on its MD5 alone.
std::string digestMismatch(const Digests& expected, const Digests& actual) {
    if (actual.md5 != expected.md5) {
        return "md5";
    }
    if (!expected.sha256.empty() && actual.sha256 != expected.sha256) {
        return "sha256";
    }
    return {};
}

// For the user: which file, which digest.
std::string digestMismatchText(const std::string& path, const std::string& mismatch) {
    const std::string digest = mismatch == "md5" ? "MD5" : "SHA-256";
    return platform::utf8Of(platform::pathFromUtf8(path).filename()) +
           ": the downloaded bytes do not match the " + digest + " digest of the listing";
}

// The reference archive is taken without its digest, but only from an unsigned listing that
// gives it no SHA-256: a signed listing or a listed SHA-256 vouches for every file it names, so
// no name may opt out. Only the listed name counts: the folder around it is the user's and may
// hold any text.
bool exemptFromDigests(const std::string& path, const std::string& sha256) {
    return sha256.empty() && deploymentValue(DeploymentField::ListingKey).empty() &&
           platform::utf8Of(platform::pathFromUtf8(path).filename()).find("quorin-reference") !=
               std::string::npos;
}

// A fresh download was digested while it was written; when every byte reached the file, that
// digest is the file's and reading it back would only repeat the work. The check still reports
// its start and its end. Otherwise (a resumed file, a write that failed) the file is read.
Digests checkedDigests(DownloadTarget& file, bool fresh, bool withSha256, const std::string& path,
                       const std::shared_ptr<ProgressMonitor>& monitor) {
    std::error_code error;
    const auto onDisk = std::filesystem::file_size(platform::pathFromUtf8(path), error);
    if (!fresh || error || !file.intact() || onDisk != file.written()) {
        return digestsOf(path, withSha256, monitor);
    }
    const std::string text = "md5://" + path;
    const auto size = static_cast<std::int64_t>(onDisk);
    monitor->progress(Notice, 0, 0, text);
    monitor->progress(Notice, size, size, text);
    return {file.hexDigest(), file.hexSha256()};
}

void removeFile(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(platform::pathFromUtf8(path), ignored);
}

}  // namespace

LocalFile localFile(const std::string& path) {
    const std::filesystem::path file = platform::pathFromUtf8(path);
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(file)) ||
        !std::filesystem::exists(file)) {
        return {};
    }
    return {true, static_cast<std::int64_t>(std::filesystem::file_size(file)),
            std::filesystem::hard_link_count(file) > 1};
}

bool willResume(std::int64_t found, std::int64_t size, const std::string& url) {
    return size > kResumeThreshold && found > 0 && found < size && !isOwnHostUrl(url);
}

FileDownload::FileDownload(std::string url, std::string path, std::int64_t size, std::string md5,
                           std::string sha256, std::shared_ptr<ProgressMonitor> monitor)
    : url_(std::move(url)),
      path_(std::move(path)),
      size_(size),
      md5_(std::move(md5)),
      sha256_(std::move(sha256)),
      monitor_(std::move(monitor)) {}

FileDownload::~FileDownload() = default;

bool FileDownload::keptAsItIs() {
    LOG_AT(INFO) << "Downloading File: " << path_ << "  From: " << escapedForLog(url_)
                 << "  Size: " << size_ << "  MD5: " << escapedForLog(md5_);
    if (!sha256_.empty()) {
        LOG_AT(INFO) << "  SHA-256: " << escapedForLog(sha256_);
        if (!isSha256Text(sha256_)) {
            LOG_AT(WARNING) << "  The listed SHA-256 is not 64 hexadecimal digits: the file "
                               "cannot pass its check";
        }
    }
    file_.reset();
    response_.reset();
    const Digests expected{asciiLowerCase(md5_), asciiLowerCase(sha256_)};
    const LocalFile local = localFile(path_);
    found_ = local.size;
    if (local.present && found_ == size_) {
        if (digestMismatch(expected, digestsOf(path_, !expected.sha256.empty(), checkMonitor()))
                .empty()) {
            monitor_->progress(Completed, found_, size_, path_);
            LOG_AT(INFO) << "File already exists -- Skipping";
            return true;
        }
        LOG_AT(INFO) << "File already exists but is corrupt -- Deleting";
        removeFile(path_);
    }
    resume_ = local.present && willResume(found_, size_, url_);
    if (resume_ && local.shared) {
        // Appending would change every other name's file too: an installer folder delivered
        // before the listing changed.
        LOG_AT(INFO) << "Partial file has other names -- starting it afresh in a new file";
        resume_ = false;
    }
    if (resume_) {
        LOG_AT(INFO) << "Partial file exists -- Resuming";
    }
    return false;
}

bool FileDownload::announce() { return monitor_->progress(Notice, found_, size_, path_); }

std::shared_ptr<HttpRequest> FileDownload::request() {
    file_ = std::make_shared<DownloadTarget>(path_, resume_);
    if (!sha256_.empty()) {
        file_->withSha256();
    }
    response_ = std::make_shared<CloudResponse>(file_, monitor_);
    const std::int64_t offset = resume_ ? found_ : 0;
    response_->expectBody(offset, std::max<std::int64_t>(size_ - offset, 0));
    auto request = std::make_shared<HttpRequest>(url_, response_);
    if (resume_) {
        request->resume = true;
        request->resumeFrom = found_;
    }
    return request;
}

FileDownload::Outcome FileDownload::end(std::exception_ptr failure) {
    // The attempt's file and buffers go when it ends, however it ends: a set of thousands of
    // files would otherwise hold every file's digest block to the end of the run.
    struct Release {
        FileDownload& download;
        ~Release() {
            download.file_.reset();
            download.response_.reset();
        }
    } release{*this};
    // Transfers of several files end in any order: the lines after this one are this file's.
    LOG_AT(INFO) << "Transfer ended: " << escapedForLog(path_);
    const bool transferred = guardedTransfer(
        [&] {
            if (failure) {
                std::rethrow_exception(failure);
            }
        },
        "Error communicating with the with the server at: " + escapedForLog(url_),
        "Invalid server response from: " + escapedForLog(url_),
        "Invalid server response from: " + escapedForLog(url_),
        "An unknown error occurred with: " + escapedForLog(url_));
    const bool stopped = response_ && response_->aborted();
    if (file_) {
        file_->close();
    }
    if (file_ && !file_->intact()) {
        // A full disk or a refused file fails every later attempt the same way: the run stops
        // and says why. What reached the disk stays, for the next run to resume.
        const std::string reason = "Cannot write " + path_ + ": " + file_->failure();
        LOG_AT(ERROR) << escapedForLog(reason);
        throw StorageError(reason);
    }
    if (!transferred) {
        // A server that ignored the resume request (a whole file, or another range) was refused
        // before a byte was written. Resuming would fail the same way forever: start this file
        // afresh.
        if (resume_ && response_ && response_->rangeMismatch()) {
            LOG_AT(INFO) << "The server does not resume this file -- starting it afresh";
            removeFile(path_);
        }
        return Outcome::Failed;
    }
    if (stopped) {
        // Paused: nothing failed, and the partial file is the next run's to resume.
        LOG_AT(INFO) << "Download paused -- the partial file is kept: " << escapedForLog(path_);
        return Outcome::Paused;
    }
    LOG_AT(INFO) << "File download complete.";
    return digestsPass(!resume_) ? Outcome::Accepted : Outcome::Failed;
}

bool FileDownload::digestsPass(bool fresh) {
    if (exemptFromDigests(path_, sha256_)) {
        monitor_->progress(Completed, found_, size_, path_);
        return true;
    }
    LOG_AT(INFO) << "Checking md5...";
    const Digests expected{asciiLowerCase(md5_), asciiLowerCase(sha256_)};
    const bool withSha256 = !expected.sha256.empty();
    const std::string mismatch =
        digestMismatch(expected, checkedDigests(*file_, fresh, withSha256, path_, checkMonitor()));
    if (mismatch.empty()) {
        monitor_->progress(Completed, found_, size_, path_);
        LOG_AT(INFO) << "Passed md5 check";
        if (withSha256) {
            LOG_AT(INFO) << "Passed sha256 check";
        }
        return true;
    }
    removeFile(path_);
    monitor_->progress(Failed, found_, size_, digestMismatchText(path_, mismatch));
    LOG_AT(INFO) << "Failed " << mismatch << " check -- deleting: " << path_;
    return false;
}

std::shared_ptr<ProgressMonitor> FileDownload::checkMonitor() const {
    return showChecks_ ? monitor_ : std::make_shared<UnreportedProgress>();
}

void FileDownload::abandon(bool paused) {
    if (file_) {
        file_->close();
    }
    file_.reset();
    response_.reset();
    if (paused) {
        LOG_AT(INFO) << "Download paused -- the partial file is kept: " << escapedForLog(path_);
    } else {
        LOG_AT(INFO) << "Download stopped with the set -- the partial file is kept: "
                     << escapedForLog(path_);
    }
}

}  // namespace quorin::common::cloud
