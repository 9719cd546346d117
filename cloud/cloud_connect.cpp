#include "cloud/cloud_connect.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <vector>

#include "cloud/accepted_listings.h"
#include "cloud/cloud_errors.h"
#include "cloud/cloud_response.h"
#include "cloud/download_folder.h"
#include "cloud/file_download.h"
#include "cloud/guarded_transfer.h"
#include "cloud/listed_file.h"
#include "cloud/listing_signature.h"
#include "cloud/set_download.h"
#include "cloud/url_origin.h"
#include "http/http_connection.h"
#include "http/machine_id.h"
#include "http/proxy_config.h"
#include "platform/disk_space.h"
#include "support/deployment_values.h"
#include "support/json/elements.h"
#include "support/logging.h"
#include "support/multi_files_progress_monitor.h"
#include "support/settings_file.h"
#include "support/storage_error.h"
#include "support/text_encoding.h"
#include "support/utf8_locale.h"

namespace quorin::common::cloud {
namespace {

std::atomic<int> retryWaitMilliseconds{2000};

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
        const LocalFile local = localFile(pathInFolder(folder, file.name));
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
                                 std::shared_ptr<ProgressMonitor> monitor,
                                 std::function<void(const std::string& path)> accepted) {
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
    SetDownload set(baseUrl_, setMonitor, std::chrono::milliseconds(retryWaitMilliseconds.load()));
    set.onAccepted(std::move(accepted));
    return set.run(files, folder);
}

bool CloudConnect::DownloadFile(const std::string& url, const std::string& path, std::int64_t size,
                                const std::string& md5, std::shared_ptr<ProgressMonitor> monitor,
                                const std::string& sha256) {
    stoppedByMonitor_ = false;
    FileDownload download(url, path, size, md5, sha256, std::move(monitor));
    if (download.keptAsItIs()) {
        return true;
    }
    // One file alone goes on whatever its start's report answers: its transfer's first report
    // stops it when the monitor says so.
    download.announce();
    std::exception_ptr failure;
    try {
        fileConnection(isAbsoluteUrl(url)).execute(download.request());
    } catch (...) {
        failure = std::current_exception();
    }
    const FileDownload::Outcome outcome = download.end(failure);
    stoppedByMonitor_ = outcome == FileDownload::Outcome::Paused;
    return outcome == FileDownload::Outcome::Accepted;
}

}  // namespace quorin::common::cloud
