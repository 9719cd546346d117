#include "downloader/downloader.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "cloud/built_in_values.h"
#include "cloud/cloud_connect.h"
#include "cloud/cloud_errors.h"
#include "cloud/listing_signature.h"
#include "downloader/dialog_messages.h"
#include "downloader/installer_handoff.h"
#include "downloader/reserved_download_folder.h"
#include "downloader/staged_extraction.h"
#include "downloader/staging_folders.h"
#include "platform/process.h"
#include "platform/utf8_path.h"
#include "support/localized_texts.h"
#include "support/logging.h"
#include "support/storage_error.h"
#include "support/text_encoding.h"

namespace quorin::common::cloud {
namespace {

const char* const kInstallerName = "Zelto_Installer";
// Beside the download folder "quorin_dl<refid>".
const char* const kStagingFolderPrefix = "quorin_unpack";

void post(const platform::WindowHandle& dialog, unsigned id, platform::Payload payload = {}) {
    platform::postMessage(dialog, id, 0, std::move(payload));
}

void postText(const platform::WindowHandle& dialog, unsigned id, int textId) {
    post(dialog, id, loadText(textId));
}

// The installer folder: the staged archives moved into place where that works, else a new
// folder that gets everything.
std::filesystem::path installerFolderFor(StagedExtraction& staging,
                                         std::set<std::string>& staged) {
    StagedExtraction::Staged done = staging.finish();
    if (!done.archives.empty()) {
        std::filesystem::path folder = MoveInInstallerFolder(kInstallerName, done.folder);
        if (!folder.empty()) {
            staged = std::move(done.archives);
            return folder;
        }
    }
    return CreateInstallerFolder(kInstallerName);
}

// Delivers into the run's own installer folder. A delivery that did not write everything leaves
// no half-unpacked installer on the desktop for the user to start by hand.
void deliver(const std::string& downloadFolder, const std::filesystem::path& installerFolder,
             std::shared_ptr<DownloaderPM> monitor, const std::set<std::string>& staged) {
    try {
        DeliverInstaller(downloadFolder, platform::utf8Of(installerFolder), std::move(monitor),
                         staged);
    } catch (...) {
        const std::string folder = platform::utf8Of(installerFolder);
        if (RemoveFolder(folder)) {
            LOG_AT(INFO) << "Removed the incomplete installer folder " << folder;
        }
        throw;
    }
}

// The phases after the connection check. Throws what the layers below throw.
void downloadAndHandOver(Downloader& run, const platform::WindowHandle& dialog,
                         CloudConnect& connection, std::shared_ptr<DownloaderPM> monitor) {
    // Held to the end of the run: delivery and removal included.
    const std::unique_ptr<ReservedDownloadFolder> downloadFolder = ReservedDownloadFolder::take();
    if (!downloadFolder) {
        throw StorageError("Cannot find a folder for the download: the user has no home folder");
    }
    const std::string downloadText = platform::utf8Of(downloadFolder->path());

    post(dialog, WM_DL_DOWNLOADING);
    post(dialog, WM_DL_INFO, std::wstring(L"Download Starting"));
    // Before the reservation ends: the staging folder is the run's own, as the download folder.
    std::optional<StagedExtraction> staging;
    const auto downloadAll = [&] {
        // Afresh for every try: a new listing may replace an archive staged before.
        staging.reset();
        staging.emplace(downloadFolder->temp(), kStagingFolderPrefix + GetRefId());
        return connection.DownloadFiles(GetRefId(), downloadText, monitor,
                                        [&staging](const std::string& path) { staging->add(path); });
    };
    if (!downloadAll()) {
        if (run.cancelled()) {
            LOG_AT(INFO) << "Download paused";
            return;
        }
        LOG_AT(ERROR) << "DownloadFiles failed.  Trying again...";
        post(dialog, WM_DL_DOWNLOADING);
        if (!downloadAll()) {
            if (run.cancelled()) {
                LOG_AT(INFO) << "Download paused";
                return;
            }
            LOG_AT(ERROR) << "DownloadFiles failed.  ";
            postText(dialog, WM_DL_ERROR, IDS_UNABLE_TO_SAVE);
            return;
        }
    }

    if (run.cancelled()) {
        return;  // paused before the delivery began: the run stops here, quietly
    }
    post(dialog, WM_DL_DOWNLOAD_COMPLETE);
    postText(dialog, WM_DL_STATUS, IDS_EXTRACTING);
    std::set<std::string> staged;
    const std::filesystem::path installerFolder = installerFolderFor(*staging, staged);
    if (installerFolder.empty()) {
        throw StorageError("Cannot find the desktop folder: the user has no home folder");
    }
    deliver(downloadText, installerFolder, std::move(monitor), staged);
    if (run.cancelled()) {
        // Exit during delivery: the delivery is whole, but nothing is started or asked.
        return;
    }
    // The run's own field keeps the monitor for cancel(); nothing below reports progress.

    RunPostDownload(installerFolder);
    if (platform::askYesNo(dialog, loadText(IDS_START_INSTALL_QUESTION),
                           loadText(IDS_START_INSTALL))) {
        std::string why;
        if (!LaunchInstaller(installerFolder, &why)) {
            LOG_AT(ERROR) << why;
            platform::openFolder(installerFolder);
            postText(dialog, WM_DL_ERROR, IDS_UNABLE_TO_LAUNCH);
            post(dialog, WM_DL_INFO, utf8ToWide(why));
            return;
        }
    } else {
        platform::openFolder(installerFolder);
    }
    // The folder goes before WM_DL_FINISHED: the dialog ends the process soon after that
    // message (the terminal at once), which would cut a removal still under way short and leave
    // a half-deleted download folder behind.
    if (!downloadFolder->remove()) {
        LOG_AT(WARNING) << "The download folder " << downloadText << " stays behind";
    }
    post(dialog, WM_DL_FINISHED);
}

// A run that stopped: the error text for the user, then the reason (which file, which error),
// both logged. A cancelled run's failure is the pause's own and is only logged.
void reportError(Downloader& run, const platform::WindowHandle& dialog, int textId,
                 const std::string& reason) {
    LOG_AT(ERROR) << "RunDownload: " << reason;
    if (run.cancelled()) {
        return;
    }
    postText(dialog, WM_DL_ERROR, textId);
    post(dialog, WM_DL_INFO, utf8ToWide(reason));
}

void runPhases(Downloader& run, const platform::WindowHandle& dialog) {
    try {
        auto connection = std::make_shared<CloudConnect>(GetBaseUrl());
        auto monitor = std::make_shared<DownloaderPM>(dialog);
        run.storeMonitor(monitor);
        if (run.cancelled()) {
            return;  // paused before it began
        }
        if (!connection->CheckConnection()) {
            if (!run.cancelled()) {
                std::string reasons;
                for (const std::string& line : connection->connectionFailure()) {
                    reasons += (reasons.empty() ? "" : "\n") + line;
                }
                post(dialog, WM_DL_NO_CONNECTION, utf8ToWide(reasons));
            }
            return;
        }
        downloadAndHandOver(run, dialog, *connection, std::move(monitor));
    } catch (const CloudCommunicationException& error) {
        reportError(run, dialog, IDS_ERROR_DOWNLOADING, error.what());
    } catch (const CloudResponseException& error) {
        reportError(run, dialog, IDS_UNABLE_TO_LAUNCH, error.what());
    } catch (const DownloadFolderBusy& error) {
        // Not a failure of this run: the other one goes on, and this one leaves it the folder.
        reportError(run, dialog, IDS_ERROR, error.what());
    } catch (const ListingSignatureError& error) {
        // The list of files cannot be trusted: nothing was fetched, and trying again would
        // only fetch the same list.
        reportError(run, dialog, IDS_ERROR_DOWNLOADING, error.what());
    } catch (const std::exception& error) {
        // Whatever else stops a run happened while storing what it fetched: StorageError (too
        // little space, a write that failed), DamagedArchive and the other archive errors,
        // filesystem_error. Each message names the file and the error.
        reportError(run, dialog, IDS_UNABLE_TO_SAVE, error.what());
    }
}

}  // namespace

std::shared_ptr<Downloader> Downloader::create(platform::WindowHandle dialog) {
    return std::shared_ptr<Downloader>(new Downloader(std::move(dialog)));
}

Downloader::Downloader(platform::WindowHandle dialog) : dialog_(std::move(dialog)) {}

Downloader::~Downloader() {
    std::lock_guard<std::mutex> guard(lock_);
    monitor_.reset();
}

void Downloader::start() {
    std::thread(RunDownload, shared_from_this(), dialog_).detach();
}

void Downloader::cancel() {
    std::lock_guard<std::mutex> guard(lock_);
    cancelRequested_ = true;
    if (monitor_) {
        monitor_->cancel();
    }
}

bool Downloader::ended() const {
    return ended_.load();
}

void Downloader::storeMonitor(std::shared_ptr<DownloaderPM> monitor) {
    std::lock_guard<std::mutex> guard(lock_);
    monitor_ = std::move(monitor);
    if (cancelRequested_ && monitor_) {
        monitor_->cancel();
    }
}

bool Downloader::cancelled() const {
    std::lock_guard<std::mutex> guard(lock_);
    return cancelRequested_;
}

void Downloader::markEnded() {
    ended_.store(true);
}

void RunDownload(std::shared_ptr<Downloader> run, platform::WindowHandle dialog) {
    try {
        runPhases(*run, dialog);
    } catch (...) {
        // Not a std::exception, or one thrown while reporting another: the user still learns that
        // the run stopped.
        LOG_AT(ERROR) << "RunDownload stopped by an unknown error.";
        try {
            if (!run->cancelled()) {
                postText(dialog, WM_DL_ERROR, IDS_UNABLE_TO_SAVE);
                post(dialog, WM_DL_INFO, std::wstring(L"An unknown error stopped the run"));
            }
        } catch (...) {
            // Nothing is left to tell it with; the worker must still end.
        }
    }
    run->markEnded();
    if (run->cancelled()) {
        post(dialog, WM_DL_RUN_ENDED);
    }
}

}  // namespace quorin::common::cloud
