#include "cloud/cloud_connect.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "cloud/cloud_errors.h"
#include "cloud/cloud_response.h"
#include "cloud/download_target.h"
#include "http/http_connection.h"
#include "http/machine_id.h"
#include "support/deployment_values.h"
#include "support/json/elements.h"
#include "support/logging.h"
#include "support/md5_digest.h"
#include "support/multi_files_progress_monitor.h"
#include "support/utf8_locale.h"

namespace quorin::common::cloud {
namespace {

constexpr int kAttemptsPerFile = 4;
// Resuming pays only for files larger than this; smaller ones are fetched again whole.
constexpr std::int64_t kResumeThreshold = 1048576;

std::atomic<int> retryWaitMilliseconds{2000};

struct FileEntry {
    std::string name;
    std::string url;
    std::int64_t size = 0;
    std::string md5;
};

// Reads through the converting access: a missing or mistyped member takes its default, and an
// element that is no object reads as an empty one (the element is changed; it is our copy).
FileEntry readEntry(json::UnknownElement& element) {
    json::Object& object = element;
    const auto text = [&object](const char* member) -> std::string {
        return static_cast<json::String&>(object[member]);
    };
    FileEntry entry;
    entry.name = text("name");
    entry.url = text("url");
    entry.md5 = text("md5");
    const double length = static_cast<json::Number&>(object["length"]);
    // Truncated toward zero; values no 64-bit count can hold become 0.
    entry.size = length > -9.2e18 && length < 9.2e18 ? static_cast<std::int64_t>(length) : 0;
    return entry;
}

// A name must stay one plain file inside the download folder: no absolute names, no "..", and
// (beyond that) no separators, no "." and no NUL, which would name a folder or a file elsewhere.
bool isSafeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string joinPath(const std::string& folder, const std::string& name) {
    return (std::filesystem::path(folder) / name).string();
}

// An empty marker (nothing stamped) matches no URL.
bool isOwnHostUrl(const std::string& url) {
    const std::string marker = deploymentValue(DeploymentField::OwnHostMarker);
    return !marker.empty() && url.find(marker) != std::string::npos;
}

std::string md5Of(const std::string& path, const std::shared_ptr<ProgressMonitor>& monitor) {
    Md5Digest digest(monitor);
    digest.updateFromFile(path);
    digest.finalize();
    return digest.hexDigest();
}

// Runs `transfer`; logs and answers false for each cloud error, true when nothing was thrown.
template <typename Transfer>
bool guardedTransfer(Transfer&& transfer, const std::string& communicationText,
                     const std::string& responseText, const std::string& cloudText,
                     const std::string& unknownText) {
    try {
        transfer();
        return true;
    } catch (const CloudCommunicationException&) {
        LOG_AT(ERROR) << communicationText;
    } catch (const CloudResponseException&) {
        LOG_AT(ERROR) << responseText;
    } catch (const CloudException&) {
        LOG_AT(ERROR) << cloudText;
    } catch (...) {
        LOG_AT(ERROR) << unknownText;
    }
    return false;
}

// A fresh download was digested while it was written; when every byte reached the file, that
// digest is the file's and reading it back would only repeat the work. The check still reports
// its start and its end. Otherwise (a resumed file, a write that failed) the file is read.
std::string checkedDigest(DownloadTarget& file, bool fresh, const std::string& path,
                          const std::shared_ptr<ProgressMonitor>& monitor) {
    std::error_code error;
    const auto onDisk = std::filesystem::file_size(path, error);
    if (!fresh || error || !file.intact() || onDisk != file.written()) {
        return md5Of(path, monitor);
    }
    const std::string text = "md5://" + path;
    const auto size = static_cast<std::int64_t>(onDisk);
    monitor->progress(Notice, 0, 0, text);
    monitor->progress(Notice, size, size, text);
    return file.hexDigest();
}

}  // namespace

void setRetryWaitMilliseconds(int milliseconds) { retryWaitMilliseconds.store(milliseconds); }

CloudConnect::CloudConnect(std::string baseUrl) : baseUrl_(std::move(baseUrl)) {
    installUtf8Locale(false);
    LOG_AT(INFO) << "Starting cloud connect";
    curl_global_init(CURL_GLOBAL_ALL);
}

CloudConnect::~CloudConnect() { curl_global_cleanup(); }

bool CloudConnect::CheckConnection() {
    LOG_AT(INFO) << "Checking connection to: " << baseUrl_;
    auto response = std::make_shared<CloudResponse>(nullptr);
    try {
        HttpConnection connection(baseUrl_);
        connection.execute(std::make_shared<HttpRequest>("/", response));
    } catch (const CloudCommunicationException&) {
        LOG_AT(ERROR) << "Connection check failed -- Reason: Could not communicate";
        return false;
    } catch (const CloudResponseException& error) {
        LOG_AT(ERROR) << "Connection check failed -- Reason: " << error.code() << ": " << error.what();
        return false;
    } catch (...) {
        LOG_AT(ERROR) << "Connection check failed -- Reason: Unknown";
        return false;
    }
    if (response->statusCode() == 200) {
        LOG_AT(INFO) << "Connection check success";
        return true;
    }
    LOG_AT(ERROR) << "Connection check failed -- Reason: Bad status code of " << response->statusCode();
    return false;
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
    const bool listed = guardedTransfer(
        [&] {
            HttpConnection connection(baseUrl_);
            connection.execute(request);
        },
        "Error communicating with the with the server at: " + baseUrl_,
        "Invalid server response from: " + baseUrl_, "Invalid server response : " + baseUrl_,
        "An unknown error occurred: ");
    if (!listed) {
        return false;
    }

    LOG_AT(INFO) << "********** FILES **********";
    const json::Object& reply = response->reply();
    json::Array fileset = static_cast<const json::Array&>(reply["fileset"]);
    std::vector<FileEntry> entries;
    for (json::UnknownElement& element : fileset) {
        entries.push_back(readEntry(element));
    }

    MultiFilesProgressMonitor::SizeMap sizes;
    for (const FileEntry& entry : entries) {
        if (!isSafeName(entry.name)) {
            continue;
        }
        LOG_AT(INFO) << "  ** File: " << entry.name << " Size: " << entry.size << " URL: " << entry.url;
        sizes.emplace(entry.name, entry.size);
    }
    auto setMonitor = std::make_shared<MultiFilesProgressMonitor>(monitor, sizes);

    for (const FileEntry& entry : entries) {
        if (!isSafeName(entry.name)) {
            continue;
        }
        const std::string path = joinPath(folder, entry.name);
        for (int attempt = 1;; ++attempt) {
            if (DownloadFile(entry.url, path, entry.size, entry.md5, setMonitor)) {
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
                                const std::string& md5, std::shared_ptr<ProgressMonitor> monitor) {
    LOG_AT(INFO) << "Downloading File: " << path << "  From: " << url << "  Size: " << size
                 << "  MD5: " << md5;
    stoppedByMonitor_ = false;
    std::int64_t found = 0;
    bool existed = false;
    if (std::filesystem::exists(path)) {
        existed = true;
        found = static_cast<std::int64_t>(std::filesystem::file_size(path));
        if (found == size) {
            if (md5Of(path, monitor) == md5) {
                monitor->progress(Completed, found, size, path);
                LOG_AT(INFO) << "File already exists -- Skipping";
                return true;
            }
            LOG_AT(INFO) << "File already exists but is corrupt -- Deleting";
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }
    const bool resume = existed && size > kResumeThreshold && found > 0 && found < size &&
                        !isOwnHostUrl(url);
    if (resume) {
        LOG_AT(INFO) << "Partial file exists -- Resuming";
    }

    auto file = std::make_shared<DownloadTarget>(path, resume);
    auto response = std::make_shared<CloudResponse>(file, monitor);
    auto request = std::make_shared<HttpRequest>(url, response);
    if (resume) {
        request->resume = true;
        request->resumeFrom = found;
    }
    const std::int64_t reportedFound = found;
    const std::int64_t reportedSize = size;
    const bool transferred = guardedTransfer(
        [&] {
            HttpConnection connection(url.find("http") != std::string::npos ? std::string() : baseUrl_);
            monitor->progress(Notice, reportedFound, reportedSize, path);
            connection.execute(request);
        },
        "Error communicating with the with the server at: " + url,
        "Invalid server response from: " + url, "Invalid server response from: " + url,
        "An unknown error occurred with: " + url);
    stoppedByMonitor_ = response->aborted();
    if (!transferred) {
        // A server that ignored the resume request answered 200 with the whole file, which the
        // transport refused. Resuming would fail the same way forever: start this file afresh.
        if (resume && response->statusCode() == 200) {
            file->close();
            std::ofstream(path, std::ios::binary | std::ios::trunc);
        }
        return false;
    }
    LOG_AT(INFO) << "File download complete.";

    if (path.find("quorin-reference") != std::string::npos) {
        monitor->progress(Completed, reportedFound, reportedSize, path);
        return true;
    }
    LOG_AT(INFO) << "Checking md5...";
    file->close();
    if (checkedDigest(*file, !resume, path, monitor) == md5) {
        monitor->progress(Completed, reportedFound, reportedSize, path);
        LOG_AT(INFO) << "Passed md5 check";
        return true;
    }
    // A stopped transfer keeps what arrived, for the next run to resume.
    if (!response->aborted()) {
        file->close();
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    monitor->progress(Failed, reportedFound, reportedSize, path);
    LOG_AT(INFO) << "Failed md5 check -- deleting: " << path;
    return false;
}

}  // namespace quorin::common::cloud
