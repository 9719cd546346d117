#include "downloader/staging_folders.h"

#include <algorithm>
#include <vector>

#include "cloud/built_in_values.h"
#include "platform/user_folders.h"
#include "support/settings_file.h"
#include "support/time_text.h"
#include "support/zip/zip_extractor.h"

namespace quorin::common::cloud {
namespace fs = std::filesystem;
namespace {

const std::string kReferenceName = "reference";
const std::string kReferenceFolder = "cloudfiles";

bool isArchive(const std::string& fileName) {
    const std::size_t dot = fileName.rfind('.');
    return dot != std::string::npos && fileName.compare(dot, std::string::npos, ".zip") == 0;
}

// Where an archive's contents go: the installer folder followed by every "#"-part of the
// archive's name but the last.
fs::path extractionFolder(const std::string& installerFolder, const std::string& fileName) {
    fs::path folder(installerFolder);
    std::size_t start = 0;
    for (std::size_t hash = fileName.find('#'); hash != std::string::npos;
         hash = fileName.find('#', start)) {
        const std::string part = fileName.substr(start, hash - start);
        if (!part.empty() && part != "." && part != "..") {
            folder /= part;
        }
        start = hash + 1;
    }
    return folder;
}

void copyReplacing(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void copyIntoReferenceFolder(const fs::path& file, const std::string& installerFolder) {
    const fs::path folder = fs::path(installerFolder + "/" + kReferenceFolder);
    fs::create_directory(folder);
    copyReplacing(file, folder / file.filename());
}

}  // namespace

fs::path GetDownloadFolder() {
    fs::path folder = platform::localAppDataFolder();
    if (folder.empty()) {
        return folder;
    }
    folder /= "Temp";
    if (!fs::exists(folder)) {
        fs::create_directories(folder);
    }
    folder /= "quorin_dl" + GetRefId();
    fs::create_directory(folder);
    return folder;
}

fs::path CreateInstallerFolder(const std::string& name) {
    const fs::path desktop = platform::desktopFolder();
    if (desktop.empty()) {
        return desktop;
    }
    fs::create_directories(desktop);
    fs::path folder = desktop / (name + "_" + GetRefId() + "_" + stagingTimeStampNow());
    fs::create_directory(folder);
    return folder;
}

bool DeliverInstaller(const std::string& downloadFolder, const std::string& installerFolder,
                      std::shared_ptr<ProgressMonitor> monitor) {
    // The whole listing first: extraction must not see its own output as new entries.
    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(downloadFolder))) {
        entries.push_back(entry.path());
    }
    for (const fs::path& entry : entries) {
        const std::string fileName = entry.filename().string();
        if (isArchive(fileName)) {
            unzipArchive(entry, extractionFolder(installerFolder, fileName), true, monitor);
            continue;
        }
        copyReplacing(entry, fs::path(installerFolder + "/" + fileName));
        if (fileName == kReferenceName) {
            copyIntoReferenceFolder(entry, installerFolder);
        }
    }
    const fs::path settings(kProxySettingsFile);
    if (fs::exists(settings)) {
        copyIntoReferenceFolder(settings, installerFolder);
    }
    return true;
}

bool RemoveFolder(const std::string& folder) {
    const fs::path path(folder);
    fs::remove_all(path);
    return !fs::exists(fs::symlink_status(path));
}

}  // namespace quorin::common::cloud
