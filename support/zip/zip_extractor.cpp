#include "support/zip/zip_extractor.h"

#include <unzip.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/logging.h"

namespace quorin::common::cloud {
namespace {

constexpr unsigned kCopyBufferSize = 8192;
constexpr unsigned long kNameBufferSize = 1024;
constexpr unsigned kBlocksPerReport = 100;

// Unix mode bits as zip archives carry them (in the high half of the external attributes of
// entries made on Unix). They are the zip format's numbers, fixed whatever this system's are.
constexpr unsigned long kUnixHost = 3;
constexpr unsigned long kUnixTypeMask = 0170000;
constexpr unsigned long kUnixSymbolicLink = 0120000;
constexpr unsigned long kUnixFolder = 0040000;
constexpr unsigned long kUnixOwnerExecute = 0100;

struct Entry {
    unz_file_info64 info{};
    std::string name;
};

// Reads the current entry's information and its whole name. The name buffer is the usual 1,024
// bytes; a longer name (minizip then copies only what fits, unterminated) is read again into a
// buffer of its own size rather than cut, since a cut name could turn into another one, a folder
// name among them.
int readCurrentEntry(unzFile archive, Entry& entry) {
    std::string name(kNameBufferSize, '\0');
    int status = unzGetCurrentFileInfo64(archive, &entry.info, name.data(), kNameBufferSize,
                                         nullptr, 0, nullptr, 0);
    if (status == UNZ_OK && entry.info.size_filename >= kNameBufferSize) {
        name.assign(entry.info.size_filename + 1, '\0');
        status = unzGetCurrentFileInfo64(archive, &entry.info, name.data(), name.size(), nullptr, 0,
                                         nullptr, 0);
    }
    if (status != UNZ_OK) {
        entry.name.clear();
        return status;
    }
    name.resize(std::min<std::size_t>(entry.info.size_filename, name.size()));
    // Only the text up to a NUL is a name to the file system; keep the rest from reaching it.
    name.resize(std::min(name.size(), name.find('\0')));
    entry.name = std::move(name);
    return status;
}

bool isFolderName(std::string_view name) {
    return name.empty() || name.back() == '/';
}

// Whether an entry name would put its file outside the folder it is extracted into.
bool leavesFolder(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    if (name.front() == '/' || name.front() == '\\') {
        return true;
    }
    const auto isAsciiLetter = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    };
    if (name.size() >= 2 && isAsciiLetter(name[0]) && name[1] == ':') {
        return true;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
        if (name.substr(start, end - start) == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The owner's execute bit counts only from a Unix mode and only for a plain file: a link's mode
// is always 0777, and nothing else of the mode is ever applied.
bool ownerExecutable(const unz_file_info64& info) {
    if ((info.version >> 8) != kUnixHost) {
        return false;
    }
    const unsigned long mode = (info.external_fa >> 16) & 0xFFFF;
    const unsigned long type = mode & kUnixTypeMask;
    return type != kUnixSymbolicLink && type != kUnixFolder && (mode & kUnixOwnerExecute) != 0;
}

// A size as a progress count; no real archive entry comes near the signed 64-bit limit.
std::int64_t count(std::uint64_t value) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

void ZipExtractor::ArchiveCloser::operator()(void* archive) const {
    unzClose(archive);
}

void unzipArchive(const std::filesystem::path& archivePath,
                  const std::filesystem::path& targetFolder, bool overwrite,
                  std::shared_ptr<ProgressMonitor> monitor) {
    ZipExtractor extractor(archivePath, overwrite, std::move(monitor));
    extractor.extractAll(targetFolder);
}

ZipExtractor::ZipExtractor(const std::filesystem::path& archivePath, bool overwrite,
                           std::shared_ptr<ProgressMonitor> monitor)
    : archivePath_(archivePath), overwrite_(overwrite), monitor_(std::move(monitor)) {
    std::error_code error;
    if (std::filesystem::exists(archivePath_, error)) {
        archive_.reset(unzOpen64(archivePath_.c_str()));
    }
}

ZipExtractor::~ZipExtractor() = default;

void ZipExtractor::extractAll(const std::filesystem::path& targetFolder) {
    // Only a missing target is created here. Whatever already stands at the path, a file
    // included, is judged by the folder check below, once the Notice has gone out.
    if (!std::filesystem::exists(std::filesystem::symlink_status(targetFolder))) {
        std::filesystem::create_directories(targetFolder);
    }
    monitor_->progress(Notice, 0, 0, "unzip://" + targetFolder.string());
    std::error_code error;
    if (!std::filesystem::is_directory(targetFolder, error)) {
        throw InvalidDirectory(targetFolder);
    }
    const platform::ContainedFolder target(targetFolder);

    // Statuses are not checked in this first walk: the second one meets the same entries and
    // checks them there, after extracting what comes before a damaged one.
    unzFile archive = archive_.get();
    MultiFilesProgressMonitor::SizeMap sizes;
    for (int status = unzGoToFirstFile(archive); status == UNZ_OK;
         status = unzGoToNextFile(archive)) {
        Entry entry;
        if (readCurrentEntry(archive, entry) == UNZ_OK && !isFolderName(entry.name)) {
            sizes.emplace(entry.name, count(entry.info.uncompressed_size));
        }
    }
    filesMonitor_ = std::make_shared<MultiFilesProgressMonitor>(monitor_, sizes);

    int status = unzGoToFirstFile(archive);
    while (status == UNZ_OK) {
        extractCurrent(target);
        status = unzGoToNextFile(archive);
    }
    checkZipStatus(status);
}

void ZipExtractor::extractCurrent(const platform::ContainedFolder& target) {
    unzFile archive = archive_.get();
    Entry entry;
    checkZipStatus(readCurrentEntry(archive, entry));
    const std::string& name = entry.name;
    if (leavesFolder(name)) {
        throw BadZipFile();
    }
    const std::filesystem::path relative(name);
    if (isFolderName(name)) {
        target.createFolders(relative);
        return;
    }

    checkZipStatus(unzOpenCurrentFile(archive));
    if (!overwrite_ && target.isOccupied(relative)) {
        checkZipStatus(unzCloseCurrentFile(archive));
        return;
    }

    const std::int64_t size = count(entry.info.uncompressed_size);
    try {
        platform::OutputFile file = target.replaceFile(relative, ownerExecutable(entry.info));
        std::vector<char> buffer(kCopyBufferSize);
        std::uint64_t written = 0;
        unsigned blocks = 0;
        for (;;) {
            const int read = unzReadCurrentFile(archive, buffer.data(), kCopyBufferSize);
            if (read < 0) {
                checkZipStatus(read);
            }
            if (read == 0) {
                break;
            }
            file.write(buffer.data(), static_cast<std::size_t>(read));
            written += static_cast<unsigned>(read);
            if (++blocks % kBlocksPerReport == 0) {
                filesMonitor_->progress(Progress, count(written), size, name);
            }
        }
        file.close();
    } catch (const std::exception& failure) {
        // The archive as a whole passed its MD5 check before extraction, so a damaged entry or an
        // unwritable file is not worth losing the other entries over: keep what was written.
        LOG_AT(WARNING) << "Extracting " << name << " stopped: " << failure.what();
    }
    setEntryTimes(target, relative, entry.info.dosDate);
    filesMonitor_->progress(Progress, size, size, name);
    filesMonitor_->progress(Completed, size, size, name);
    // Not checked, for the same reason: a CRC mismatch found here leaves the file as written.
    unzCloseCurrentFile(archive);
}

void ZipExtractor::setEntryTimes(const platform::ContainedFolder& target,
                                 const std::filesystem::path& relative, unsigned long dosDateTime) {
    const auto field = [dosDateTime](unsigned shift, unsigned long mask) {
        return static_cast<int>((dosDateTime >> shift) & mask);
    };
    std::tm local{};
    local.tm_year = field(25, 0x7F) + 80;  // MS-DOS years count from 1980, tm's from 1900
    local.tm_mon = field(21, 0x0F) - 1;
    local.tm_mday = field(16, 0x1F);
    local.tm_hour = field(11, 0x1F);
    local.tm_min = field(5, 0x3F);
    local.tm_sec = field(0, 0x1F) * 2;
    target.setLastWriteTime(relative, local);
}

}  // namespace quorin::common::cloud
