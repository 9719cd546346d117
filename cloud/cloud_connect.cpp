#include "cloud/cloud_connect.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "cloud/accepted_listings.h"
#include "cloud/cloud_errors.h"
#include "cloud/cloud_response.h"
#include "cloud/download_folder.h"
#include "cloud/download_target.h"
#include "cloud/listed_file.h"
#include "cloud/listing_signature.h"
#include "cloud/url_origin.h"
#include "http/http_connection.h"
#include "http/machine_id.h"
#include "http/proxy_config.h"
#include "platform/disk_space.h"
#include "platform/utf8_path.h"
#include "support/deployment_values.h"
#include "support/json/elements.h"
#include "support/logging.h"
#include "support/md5_digest.h"
#include "support/multi_files_progress_monitor.h"
#include "support/settings_file.h"
#include "support/storage_error.h"
#include "support/text_encoding.h"
#include "support/utf8_locale.h"

namespace quorin::common::cloud {
namespace {

constexpr int kAttemptsPerFile = 4;
// Resuming pays only for files larger than this; smaller ones are fetched again whole.
constexpr std::int64_t kResumeThreshold = 1048576;

std::atomic<int> retryWaitMilliseconds{2000};

std::string joinPath(const std::string& folder, const std::string& name) {
    return platform::utf8Of(platform::pathFromUtf8(folder) / platform::pathFromUtf8(name));
}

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

// A file is resumed only where that pays and is allowed: a partial file of a large one, from a
// host other than our own.
bool willResume(std::int64_t found, std::int64_t size, const std::string& url) {
    return size > kResumeThreshold && found > 0 && found < size && !isOwnHostUrl(url);
}

// What stands at a file's local path. A link counts as nothing: the file is made afresh in its
// place, never written through it.
struct LocalFile {
    bool present = false;
    std::int64_t size = 0;
    // A file with other names is a delivered installer folder's too: it is read, never written.
    bool shared = false;
};

// Throws filesystem_error when something other than a file stands there (a folder).
LocalFile localFile(const std::string& path) {
    const std::filesystem::path file = platform::pathFromUtf8(path);
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(file)) ||
        !std::filesystem::exists(file)) {
        return {};
    }
    return {true, static_cast<std::int64_t>(std::filesystem::file_size(file)),
            std::filesystem::hard_link_count(file) > 1};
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

void logReason(const std::exception& error) {
    const std::string reason = error.what();
    if (!reason.empty()) {
        LOG_AT(ERROR) << "  Reason: " << escapedForLog(reason);
    }
}

// Runs `transfer`; logs and answers false for each cloud error, true when nothing was thrown.
// `why` (when given) receives the error's own text.
template <typename Transfer>
bool guardedTransfer(Transfer&& transfer, const std::string& communicationText,
                     const std::string& responseText, const std::string& cloudText,
                     const std::string& unknownText, std::string* why = nullptr) {
    std::string reason;
    try {
        transfer();
        return true;
    } catch (const CloudCommunicationException& error) {
        LOG_AT(ERROR) << communicationText;
        logReason(error);
        reason = error.what();
    } catch (const CloudResponseException& error) {
        LOG_AT(ERROR) << responseText;
        logReason(error);
        reason = error.what();
    } catch (const CloudException& error) {
        LOG_AT(ERROR) << cloudText;
        logReason(error);
        reason = error.what();
    } catch (...) {
        LOG_AT(ERROR) << unknownText;
    }
    if (why != nullptr) {
        *why = reason;
    }
    return false;
}

// The listed files that may be written: every refused name is logged with its reason. A name
// listed twice is taken once, at its first place.
std::vector<ListedFile> acceptedFiles(const json::Object& reply) {
    json::Array fileset = static_cast<const json::Array&>(reply["fileset"]);
    std::vector<ListedFile> accepted;
    std::set<std::string> names;
    for (json::UnknownElement& element : fileset) {
        ListedFile file = readListedFile(element);
        const std::string reason = unsafeNameReason(file.name);
        if (!reason.empty()) {
            LOG_AT(WARNING) << "  Refusing listed file \"" << escapedForLog(file.name)
                            << "\": " << reason;
        } else if (names.insert(file.name).second) {
            accepted.push_back(std::move(file));
        }
    }
    return accepted;
}

// Bytes the set still needs on disk: a missing file its whole length, a partial one that will
// be resumed what it lacks, a file of the listed length nothing (a damaged one is fetched again
// in its own place). Whatever else is on disk is counted as replaced whole.
std::uint64_t bytesToFetch(const std::string& folder, const std::vector<ListedFile>& files) {
    std::uint64_t needed = 0;
    for (const ListedFile& file : files) {
        const std::int64_t size = std::max<std::int64_t>(file.size, 0);
        const LocalFile local = localFile(joinPath(folder, file.name));
        const std::int64_t found = local.present ? local.size : -1;
        if (found == size) {
            continue;
        }
        const std::int64_t missing =
            willResume(found, size, file.url) && !local.shared ? size - found : size;
        needed = platform::saturatingAdd(needed, static_cast<std::uint64_t>(missing));
    }
    return needed;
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

// The signature document beside the listing, fetched with the listing's own query: its
// response, or why it could not be had. A request that ended on another host says so, since
// that host's answer (often a bare refusal: it was sent no password) explains nothing alone.
struct FetchedSignature {
    std::shared_ptr<CloudResponse> response = std::make_shared<CloudResponse>(nullptr);
    std::string problem;
};

FetchedSignature fetchSignature(const std::string& baseUrl,
                                const std::shared_ptr<ParameterMap>& parameters) {
    FetchedSignature fetched;
    auto request = std::make_shared<HttpRequest>("/dl/files.sig", fetched.response);
    request->setCredential(makeDefaultCredential());
    request->setParameters(parameters);
    std::string failure;
    try {
        HttpConnection connection(baseUrl);
        connection.execute(request);
        if (fetched.response->statusCode() != 200) {
            failure = "status " + std::to_string(fetched.response->statusCode());
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure.empty()) {
        return fetched;
    }
    const std::string reached = finalOrigin(baseUrl, fetched.response->redirects());
    fetched.problem =
        reached != urlOrigin(baseUrl)
            ? "the signature request was redirected to " + reached + " (" + escapedForLog(failure) +
                  ")"
            : "the listing's signature is missing or unreadable (" + escapedForLog(failure) + ")";
    return fetched;
}

// Keeps the issue time of an accepted listing, so that an older one is refused later. A record
// that cannot be written only weakens that later check: the download goes on.
void rememberAccepted(const std::string& refid, std::int64_t issued) {
    std::string problem;
    if (!AcceptedListings::ofUser().record(refid, issued, problem)) {
        LOG_AT(WARNING) << "Cannot keep the accepted listing's time: " << escapedForLog(problem);
    }
}

// With a listing key stamped in, the listing counts only when the signature document beside it
// vouches for its exact bytes, names `refid`, has not expired and is not older than a listing
// accepted before on this machine. Any failure to fetch that document counts as a missing
// signature: a downloader that expects signed listings never falls back to an unsigned one.
void requireSignedListing(const std::string& baseUrl, const std::string& refid,
                          const CloudResponse& listing,
                          const std::shared_ptr<ParameterMap>& parameters) {
    const std::string key = deploymentValue(DeploymentField::ListingKey);
    if (key.empty()) {
        return;
    }
    LOG_AT(INFO) << "Checking the listing's signature";
    const FetchedSignature fetched = fetchSignature(baseUrl, parameters);
    std::string problem = fetched.problem;
    SignatureCheck check;
    if (problem.empty()) {
        check = checkSignature(key, listing.replyText(), fetched.response->reply());
        problem = check.problem;
    }
    if (problem.empty()) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        problem = freshnessProblem(check.facts, refid, now.count(),
                                   AcceptedListings::ofUser().newestIssued(refid));
    }
    if (!problem.empty()) {
        LOG_AT(ERROR) << "Refusing the listing: " << escapedForLog(problem);
        throw ListingSignatureError(problem);
    }
    LOG_AT(INFO) << "The listing's signature is valid (issued " << check.facts.issued
                 << ", expires " << check.facts.expires << ")";
    rememberAccepted(refid, check.facts.issued);
}

}  // namespace

void setRetryWaitMilliseconds(int milliseconds) { retryWaitMilliseconds.store(milliseconds); }

CloudConnect::CloudConnect(std::string baseUrl) : baseUrl_(std::move(baseUrl)) {
    installUtf8Locale(false);
    LOG_AT(INFO) << "Starting cloud connect";
    curl_global_init(CURL_GLOBAL_ALL);
}

CloudConnect::~CloudConnect() {
    // Their handles go before the library's global state.
    relativeFiles_.reset();
    absoluteFiles_.reset();
    curl_global_cleanup();
}

HttpConnection& CloudConnect::fileConnection(bool absolute) {
    std::unique_ptr<HttpConnection>& connection = absolute ? absoluteFiles_ : relativeFiles_;
    if (!connection) {
        connection = std::make_unique<HttpConnection>(absolute ? std::string() : baseUrl_);
    }
    return *connection;
}

bool CloudConnect::CheckConnection() {
    LOG_AT(INFO) << "Checking connection to: " << baseUrl_;
    connectionFailure_.clear();
    auto response = std::make_shared<CloudResponse>(nullptr);
    try {
        HttpConnection connection(baseUrl_);
        connection.execute(std::make_shared<HttpRequest>("/", response));
    } catch (const CloudCommunicationException& error) {
        LOG_AT(ERROR) << "Connection check failed -- Reason: Could not communicate: " << error.what();
        noteConnectionFailure(error.what());
        return false;
    } catch (const CloudResponseException& error) {
        LOG_AT(ERROR) << "Connection check failed -- Reason: " << error.code() << ": " << error.what();
        noteConnectionFailure(error.what());
        return false;
    } catch (const StorageError&) {
        // A fault of this machine (no folder for the trusted roots): no proxy would mend it.
        throw;
    } catch (...) {
        LOG_AT(ERROR) << "Connection check failed -- Reason: Unknown";
        noteConnectionFailure("an unknown error");
        return false;
    }
    if (response->statusCode() == 200) {
        LOG_AT(INFO) << "Connection check success";
        return true;
    }
    LOG_AT(ERROR) << "Connection check failed -- Reason: Bad status code of " << response->statusCode();
    noteConnectionFailure("the server answered with status " + std::to_string(response->statusCode()));
    return false;
}

void CloudConnect::noteConnectionFailure(const std::string& what) {
    ProxySettings entered;
    loadProxySettings(entered);
    const std::string proxy = wideToUtf8(entered.proxy);
    // libcurl's message may quote a proxy, whose password the user must not see on screen.
    connectionFailure_ = {
        what.empty() ? std::string("no answer") : withMaskedProxies(what),
        "Server: " + baseUrl_,
        entered.enabled && !proxy.empty()
            ? "Proxy: " + maskedProxy(proxy) + " (entered in this dialog)"
            : std::string("Proxy: none entered here; the system's proxy settings were used"),
    };
}

bool CloudConnect::DownloadFiles(const std::string& refid, const std::string& folder,
                                 std::shared_ptr<ProgressMonitor> monitor) {
    auto response = std::make_shared<CloudResponse>(nullptr);
    auto request = std::make_shared<HttpRequest>("/dl/files", response);
    request->setCredential(makeDefaultCredential());
    auto parameters = std::make_shared<ParameterMap>();
    parameters->add("machineid", getMachineId());
    parameters->add("refid", refid);
    request->setParameters(parameters);

    LOG_AT(INFO) << "Downloading list of files from: " << "/dl/files" << "  REFID: " << refid;
    std::string why;
    const bool listed = guardedTransfer(
        [&] {
            HttpConnection connection(baseUrl_);
            connection.execute(request);
        },
        "Error communicating with the with the server at: " + baseUrl_,
        "Invalid server response from: " + baseUrl_, "Invalid server response : " + baseUrl_,
        "An unknown error occurred: ", &why);
    if (!listed) {
        // The listing's own transfer reports to no monitor: its bytes are not the set's.
        if (monitor) {
            monitor->progress(Failed, 0, 0,
                              "The list of files: " + (why.empty() ? std::string("no answer") : why));
        }
        return false;
    }
    requireSignedListing(baseUrl_, refid, *response, parameters);

    LOG_AT(INFO) << "********** FILES **********";
    const std::vector<ListedFile> files = acceptedFiles(response->reply());
    MultiFilesProgressMonitor::SizeMap sizes;
    std::set<std::string> names;
    for (const ListedFile& file : files) {
        LOG_AT(INFO) << "  ** File: " << file.name << " Size: " << file.size
                     << " URL: " << escapedForLog(file.url);
        sizes.emplace(file.name, file.size);
        names.insert(file.name);
    }
    removeUnlistedEntries(folder, names);
    requireFreeSpace(folder, bytesToFetch(folder, files));
    auto setMonitor = std::make_shared<MultiFilesProgressMonitor>(monitor, sizes);

    for (const ListedFile& file : files) {
        const std::string path = joinPath(folder, file.name);
        for (int attempt = 1;; ++attempt) {
            if (DownloadFile(file.url, path, file.size, file.md5, setMonitor, file.sha256)) {
                break;
            }
            if (attempt == kAttemptsPerFile || stoppedByMonitor_) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(retryWaitMilliseconds.load()));
        }
    }
    return true;
}

bool CloudConnect::DownloadFile(const std::string& url, const std::string& path, std::int64_t size,
                                const std::string& md5, std::shared_ptr<ProgressMonitor> monitor,
                                const std::string& sha256) {
    LOG_AT(INFO) << "Downloading File: " << path << "  From: " << escapedForLog(url)
                 << "  Size: " << size << "  MD5: " << escapedForLog(md5);
    if (!sha256.empty()) {
        LOG_AT(INFO) << "  SHA-256: " << escapedForLog(sha256);
        if (!isSha256Text(sha256)) {
            LOG_AT(WARNING) << "  The listed SHA-256 is not 64 hexadecimal digits: the file "
                               "cannot pass its check";
        }
    }
    stoppedByMonitor_ = false;
    const Digests expected{asciiLowerCase(md5), asciiLowerCase(sha256)};
    const bool withSha256 = !expected.sha256.empty();
    const LocalFile local = localFile(path);
    const bool existed = local.present;
    const std::int64_t found = local.size;
    if (existed) {
        if (found == size) {
            if (digestMismatch(expected, digestsOf(path, withSha256, monitor)).empty()) {
                monitor->progress(Completed, found, size, path);
                LOG_AT(INFO) << "File already exists -- Skipping";
                return true;
            }
            LOG_AT(INFO) << "File already exists but is corrupt -- Deleting";
            std::error_code ignored;
            std::filesystem::remove(platform::pathFromUtf8(path), ignored);
        }
    }
    bool resume = existed && willResume(found, size, url);
    if (resume && local.shared) {
        // Appending would change every other name's file too: an installer folder delivered
        // before the listing changed.
        LOG_AT(INFO) << "Partial file has other names -- starting it afresh in a new file";
        resume = false;
    }
    if (resume) {
        LOG_AT(INFO) << "Partial file exists -- Resuming";
    }

    auto file = std::make_shared<DownloadTarget>(path, resume);
    if (withSha256) {
        file->withSha256();
    }
    auto response = std::make_shared<CloudResponse>(file, monitor);
    const std::int64_t offset = resume ? found : 0;
    response->expectBody(offset, std::max<std::int64_t>(size - offset, 0));
    auto request = std::make_shared<HttpRequest>(url, response);
    if (resume) {
        request->resume = true;
        request->resumeFrom = found;
    }
    const bool transferred = guardedTransfer(
        [&] {
            HttpConnection& connection = fileConnection(isAbsoluteUrl(url));
            monitor->progress(Notice, found, size, path);
            connection.execute(request);
        },
        "Error communicating with the with the server at: " + escapedForLog(url),
        "Invalid server response from: " + escapedForLog(url),
        "Invalid server response from: " + escapedForLog(url),
        "An unknown error occurred with: " + escapedForLog(url));
    stoppedByMonitor_ = response->aborted();
    file->close();
    if (!file->intact()) {
        // A full disk or a refused file fails every later attempt the same way: the run stops
        // and says why. What reached the disk stays, for the next run to resume.
        const std::string reason = "Cannot write " + path + ": " + file->failure();
        LOG_AT(ERROR) << escapedForLog(reason);
        throw StorageError(reason);
    }
    if (!transferred) {
        // A server that ignored the resume request (a whole file, or another range) was refused
        // before a byte was written. Resuming would fail the same way forever: start this file
        // afresh.
        if (resume && response->rangeMismatch()) {
            LOG_AT(INFO) << "The server does not resume this file -- starting it afresh";
            std::error_code ignored;
            std::filesystem::remove(platform::pathFromUtf8(path), ignored);
        }
        return false;
    }
    if (stoppedByMonitor_) {
        // Paused: nothing failed, and the partial file is the next run's to resume.
        LOG_AT(INFO) << "Download paused -- the partial file is kept: " << escapedForLog(path);
        return false;
    }
    LOG_AT(INFO) << "File download complete.";

    if (exemptFromDigests(path, sha256)) {
        monitor->progress(Completed, found, size, path);
        return true;
    }
    LOG_AT(INFO) << "Checking md5...";
    const std::string mismatch =
        digestMismatch(expected, checkedDigests(*file, !resume, withSha256, path, monitor));
    if (mismatch.empty()) {
        monitor->progress(Completed, found, size, path);
        LOG_AT(INFO) << "Passed md5 check";
        if (withSha256) {
            LOG_AT(INFO) << "Passed sha256 check";
        }
        return true;
    }
    // A stopped transfer keeps what arrived, for the next run to resume.
    if (!response->aborted()) {
        std::error_code ignored;
        std::filesystem::remove(platform::pathFromUtf8(path), ignored);
    }
    monitor->progress(Failed, found, size, digestMismatchText(path, mismatch));
    LOG_AT(INFO) << "Failed " << mismatch << " check -- deleting: " << path;
    return false;
}

}  // namespace quorin::common::cloud
