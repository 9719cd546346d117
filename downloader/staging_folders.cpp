#include "downloader/staging_folders.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "cloud/built_in_values.h"
#include "cloud/download_folder.h"
#include "platform/disk_space.h"
#include "platform/plain_files.h"
#include "platform/user_folders.h"
#include "platform/utf8_path.h"
#include "support/logging.h"
#include "support/settings_file.h"
#include "support/storage_error.h"
#include "support/time_text.h"
#include "support/zip/zip_extractor.h"

namespace quorin::common::cloud {
namespace fs = std::filesystem;
namespace {

using platform::pathFromUtf8;
using platform::utf8Of;

const std::string kReferenceName = "reference";
const std::string kReferenceFolder = "cloudfiles";
// Names tried for one installer folder before giving up: far more runs than one second can hold.
constexpr int kInstallerFolderNames = 1000;

// Runs a step on an archive. When the archive itself is at fault it is deleted, so that the next
// run fetches it anew instead of failing on the same bytes for ever, and the failure is named for
// the user. A target that is no folder is not the archive's fault and passes through.
template <typename Step>
auto onArchive(const fs::path& archive, Step step) {
    try {
        return step();
    } catch (const InvalidDirectory&) {
        throw;
    } catch (const ZipException& error) {
        std::error_code removeError;
        if (fs::remove(archive, removeError)) {
            LOG_AT(WARNING) << "Deleted the damaged archive " << utf8Of(archive)
                            << " so that the next run downloads it again: " << error.what();
        } else if (removeError) {
            LOG_AT(WARNING) << "Could not delete the damaged archive " << utf8Of(archive) << ": "
                            << removeError.message();
        }
        throw DamagedArchive(archive, error.what());
    }
}

// The file-system errors of writing into the installer folder, as the reason a user reads.
template <typename Step>
void writing(Step step) {
    try {
        step();
    } catch (const fs::filesystem_error& error) {
        const std::string target = error.path2().empty()
                                       ? utf8Of(error.path1())
                                       : utf8Of(error.path1()) + " to " + utf8Of(error.path2());
        throw StorageError((error.path2().empty() ? "Cannot write " : "Cannot copy ") + target +
                           ": " + error.code().message());
    }
}

// Puts the verified file at `to` as a second name of the same bytes where the file system allows
// it (the download and installer folders are usually on one), so that a large file is not
// copied; the download folder stays whole either way. Elsewhere the bytes are copied. Whatever
// stood at `to` is removed first, so that other names of its content are left alone.
void copyReplacing(const fs::path& from, const fs::path& to) {
    writing([&] {
        std::error_code error;
        fs::remove(to, error);
        fs::create_hard_link(from, to, error);
        if (error) {
            fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        }
    });
}

fs::path referenceFolder(const std::string& installerFolder) {
    const fs::path folder = pathFromUtf8(installerFolder + "/" + kReferenceFolder);
    writing([&] { fs::create_directory(folder); });
    return folder;
}

void copyIntoReferenceFolder(const fs::path& file, const std::string& installerFolder) {
    copyReplacing(file, referenceFolder(installerFolder) / file.filename());
}

// The bytes of the plain file at `path`, a link followed: the user may keep their settings
// anywhere.
std::string fileContent(const fs::path& path) {
    std::string content;
    if (const std::error_code error = platform::readPlainFile(path, content)) {
        throw fs::filesystem_error("read", path, error);
    }
    return content;
}

// The proxy settings may name a proxy with its password: the installer folder gets a copy of
// its own that only the owner can read, and the user's file is never shared with it, so that
// what the installer does to its copy cannot reach theirs.
void copySettingsIntoReferenceFolder(const fs::path& settings, const std::string& installerFolder) {
    const fs::path folder = referenceFolder(installerFolder);
    const fs::path target = folder / settings.filename();
    std::string content;
    writing([&] { content = fileContent(settings); });
    const std::string_view pieces[] = {content};
    if (const std::error_code error = platform::replaceFileIn(
            folder, utf8Of(target.filename()), pieces, platform::FileAccess::kOwnerOnly,
            platform::LinkAtName::kRefuse)) {
        throw StorageError("Cannot copy " + utf8Of(settings) + " to " + utf8Of(target) + ": " +
                           error.message());
    }
}

// The bytes the delivery of `entries` writes, cloud.ini included.
std::uint64_t deliverySize(const std::vector<fs::path>& entries, const fs::path& settings) {
    std::uint64_t needed = 0;
    for (const fs::path& entry : entries) {
        const std::string fileName = utf8Of(entry.filename());
        if (IsArchive(fileName)) {
            needed =
                platform::saturatingAdd(needed, onArchive(entry, [&] { return declaredContentSize(entry); }));
            continue;
        }
        const std::uint64_t size = fs::file_size(entry);
        needed =
            platform::saturatingAdd(needed, fileName == kReferenceName ? platform::saturatingAdd(size, size) : size);
    }
    std::error_code error;
    if (fs::is_regular_file(settings, error)) {
        needed = platform::saturatingAdd(needed, fs::file_size(settings));
    }
    return needed;
}

// Refuses a delivery that cannot fit, before anything is written: a disk that fills up halfway
// leaves a broken installer behind.
void checkFreeSpace(const fs::path& installerFolder, std::uint64_t needed) {
    const std::optional<std::uint64_t> available = platform::availableBytes(installerFolder);
    if (!available) {
        LOG_AT(WARNING) << "Free space of " << utf8Of(installerFolder)
                        << " unknown; delivering without the check";
        return;
    }
    LOG_AT(INFO) << "Delivery needs " << platform::byteCountText(needed) << ", "
                 << platform::byteCountText(*available) << " free in " << utf8Of(installerFolder);
    if (needed > *available) {
        throw StorageError("Not enough free space for the installer in " + utf8Of(installerFolder) +
                           ": " + platform::byteCountText(needed) + " needed, " +
                           platform::byteCountText(*available) + " free");
    }
}

// The installer folder's name: the first of `base`, `base`_2, `base`_3... that `make` can take.
// `make` answers EEXIST for a taken name, or any other error to give up.
template <typename Make>
fs::path placeInstallerFolder(const fs::path& desktop, const std::string& base, Make make) {
    for (int number = 1; number <= kInstallerFolderNames; ++number) {
        const fs::path folder =
            desktop / pathFromUtf8(number == 1 ? base : base + "_" + std::to_string(number));
        const std::error_code made = make(folder);
        if (!made) {
            return folder;
        }
        if (made != std::errc::file_exists) {
            throw fs::filesystem_error("place", folder, made);
        }
    }
    throw StorageError("Cannot create an installer folder in " + utf8Of(desktop) + ": " +
                       std::to_string(kInstallerFolderNames) + " names starting " + base +
                       " are taken");
}

// The desktop, made when missing (Linux desktops often have none yet); empty when there is none.
fs::path madeDesktop() {
    const fs::path desktop = platform::desktopFolder();
    if (desktop.empty()) {
        return desktop;
    }
    std::error_code error;
    fs::create_directories(desktop, error);
    if (error) {
        throw StorageError("Cannot create the desktop folder " + utf8Of(desktop) + ": " +
                           error.message());
    }
    return desktop;
}

std::string installerFolderBase(const std::string& name) {
    return name + "_" + GetRefId() + "_" + stagingTimeStampNow();
}

}  // namespace

bool IsArchive(const std::string& fileName) {
    const std::size_t dot = fileName.rfind('.');
    return dot != std::string::npos && fileName.compare(dot, std::string::npos, ".zip") == 0;
}

fs::path ExtractionFolder(const std::string& installerFolder, const std::string& fileName) {
    fs::path folder = pathFromUtf8(installerFolder);
    std::size_t start = 0;
    for (std::size_t hash = fileName.find('#'); hash != std::string::npos;
         hash = fileName.find('#', start)) {
        const std::string part = fileName.substr(start, hash - start);
        if (!part.empty() && part != "." && part != "..") {
            folder /= pathFromUtf8(part);
        }
        start = hash + 1;
    }
    return folder;
}

std::optional<DownloadFolders> OpenDownloadFolders() {
    const fs::path data = platform::localAppDataFolder();
    if (data.empty()) {
        return std::nullopt;
    }
    fs::create_directories(data);
    platform::OwnedFolder temp = platform::OwnedFolder::makeIn(data, "Temp");
    platform::OwnedFolder folder = temp.makeChild("quorin_dl" + GetRefId());
    return DownloadFolders{std::move(temp), std::move(folder)};
}

fs::path GetDownloadFolder() {
    const std::optional<DownloadFolders> folders = OpenDownloadFolders();
    return folders ? folders->folder.path() : fs::path();
}

fs::path CreateInstallerFolder(const std::string& name) {
    const fs::path desktop = madeDesktop();
    if (desktop.empty()) {
        return desktop;
    }
    try {
        // A new folder or none; it never reuses what stands at the name, nor follows a link
        // there. No write access for group or others: RemoveFolder refuses a folder that others
        // could have put things in, and a failed delivery must be cleaned up.
        return placeInstallerFolder(desktop, installerFolderBase(name), [](const fs::path& folder) {
            return platform::createNewFolder(folder, platform::FileAccess::kEveryoneReads);
        });
    } catch (const fs::filesystem_error& error) {
        throw StorageError("Cannot create the installer folder " + utf8Of(error.path1()) + ": " +
                           error.code().message());
    }
}

fs::path MoveInInstallerFolder(const std::string& name, const fs::path& staged) {
    const fs::path desktop = madeDesktop();
    if (desktop.empty()) {
        return desktop;
    }
    try {
        return placeInstallerFolder(desktop, installerFolderBase(name), [&](const fs::path& folder) {
            return platform::moveFolderToNewName(staged, folder, platform::FileAccess::kEveryoneReads);
        });
    } catch (const fs::filesystem_error& error) {
        LOG_AT(INFO) << "The staged installer stays where it is (" << error.code().message()
                     << "): everything is delivered afresh";
        return {};
    }
}

bool DeliverInstaller(const std::string& downloadFolder, const std::string& installerFolder,
                      std::shared_ptr<ProgressMonitor> monitor,
                      const std::set<std::string>& staged) {
    // The whole listing first: extraction must not see its own output as new entries.
    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(pathFromUtf8(downloadFolder))) {
        if (entry.path().filename() != kRunLockName &&
            staged.count(utf8Of(entry.path().filename())) == 0) {
            entries.push_back(entry.path());
        }
    }
    const fs::path settings(kProxySettingsFile);
    checkFreeSpace(pathFromUtf8(installerFolder), deliverySize(entries, settings));
    if (!staged.empty()) {
        // The staged archives arrived with the folder: the extraction the dialog shows is theirs.
        monitor->progress(Notice, 0, 0, "unzip://" + installerFolder);
    }

    for (const fs::path& entry : entries) {
        const std::string fileName = utf8Of(entry.filename());
        if (IsArchive(fileName)) {
            const fs::path target = ExtractionFolder(installerFolder, fileName);
            onArchive(entry, [&] { writing([&] { unzipArchive(entry, target, true, monitor); }); });
            continue;
        }
        copyReplacing(entry, pathFromUtf8(installerFolder + "/" + fileName));
        if (fileName == kReferenceName) {
            copyIntoReferenceFolder(entry, installerFolder);
        }
    }
    if (fs::exists(settings)) {
        copySettingsIntoReferenceFolder(settings, installerFolder);
    }
    return true;
}

bool RemoveFolder(const std::string& folder) {
    const fs::path path = pathFromUtf8(folder);
    try {
        if (std::optional<platform::OwnedFolder> owned =
                platform::OwnedFolder::openIfPresent(path)) {
            for (const std::string& name : owned->entryNames()) {
                owned->remove(name);
            }
            // Let go of it first: Windows deletes no folder that is still held open. Whatever
            // replaced the folder meanwhile stays.
            const fs::path emptied = owned->path();
            owned.reset();
            if (const std::error_code removed = platform::removeEmptyFolder(emptied)) {
                throw fs::filesystem_error("remove", path, removed);
            }
        }
    } catch (const fs::filesystem_error& error) {
        LOG_AT(WARNING) << "Could not delete " << folder << ": " << utf8Of(error.path1()) << ": "
                        << error.code().message();
    } catch (const platform::UnsafeFolder& error) {
        LOG_AT(WARNING) << "Could not delete " << folder << ": " << error.what();
    }
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::not_found;
}

}  // namespace quorin::common::cloud
