#include "support/zip/zip_extractor.h"

#include <unzip.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/disk_space.h"
#include "platform/utf8_path.h"
#include "support/zip/parallel_entry_writer.h"
#include "support/zip/zip_archive.h"
#include "support/zip/zip_entry.h"

namespace quorin::common::cloud {
namespace {

using zip::ZipEntry;

// The central directory as extraction goes through it.
struct Directory {
    // The entries in archive order, up to the first whose record cannot be read.
    std::vector<ZipEntry> entries;
    // The status that ended them: the end of the list, or the failure to read the next record.
    int end = UNZ_OK;
    // Every file entry's size by name, past a record that cannot be read too.
    MultiFilesProgressMonitor::SizeMap sizes;
};

Directory readDirectory(unzFile archive) {
    Directory directory;
    bool listing = true;
    int status = unzGoToFirstFile(archive);
    for (; status == UNZ_OK; status = unzGoToNextFile(archive)) {
        ZipEntry entry;
        const int read = zip::readCurrentEntry(archive, entry);
        if (read == UNZ_OK && !zip::isFolderName(entry.name)) {
            directory.sizes.emplace(entry.name, zip::progressCount(entry.info.uncompressed_size));
        }
        if (listing && read != UNZ_OK) {
            directory.end = read;
            listing = false;
        } else if (listing) {
            directory.entries.push_back(std::move(entry));
        }
    }
    if (listing) {
        directory.end = status;
    }
    return directory;
}

// Sets the last-write time of the file at `relative` from an entry's MS-DOS date and time
// (date in the high 16 bits); nothing happens when no file is there.
void setEntryTimes(const platform::ContainedFolder& target, const std::filesystem::path& relative,
                   unsigned long dosDateTime) {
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

// One extractAll: the entries in archive order on the calling thread, their data written here or
// taken from the threads that write it ahead.
class Extraction {
public:
    Extraction(unzFile archive, const platform::ContainedFolder& target, bool overwrite,
               std::shared_ptr<MultiFilesProgressMonitor> files)
        : archive_(archive), target_(target), overwrite_(overwrite), files_(std::move(files)) {}

    // Starts threads writing ahead: `threads`, but no more than there are file entries before
    // the first name that leaves the folder, and none for fewer than two.
    void writeAhead(const std::filesystem::path& archivePath, const std::vector<ZipEntry>& entries,
                    unsigned threads) {
        const auto safe = std::find_if(entries.begin(), entries.end(), [](const ZipEntry& entry) {
            return zip::leavesFolder(entry.name);
        });
        const auto files = static_cast<std::size_t>(
            std::count_if(entries.begin(), safe,
                          [](const ZipEntry& entry) { return !zip::isFolderName(entry.name); }));
        const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(threads, files));
        if (workers > 1) {
            ahead_ = std::make_unique<zip::ParallelEntryWriter>(
                archivePath, std::span(entries.begin(), safe), target_, overwrite_, workers);
        }
    }

    void extract(const ZipEntry& entry, std::size_t index) {
        const std::string& name = entry.name;
        if (zip::leavesFolder(name)) {
            throw BadZipFile("entry " + name + ": its name leads out of the target folder");
        }
        const std::filesystem::path relative = platform::pathFromUtf8(name);
        if (zip::isFolderName(name)) {
            target_.createFolders(relative);
            return;
        }
        if (!overwrite_ && target_.isOccupied(relative)) {
            if (ahead_) {
                ahead_->skip(index);
            }
            return;
        }

        const std::int64_t size = zip::progressCount(entry.info.uncompressed_size);
        std::size_t reported = 0;
        const auto report = [&](std::uint64_t written) {
            ++reported;
            files_->progress(Progress, zip::progressCount(written), size, name);
        };
        std::optional<platform::OutputFile> file;
        if (ahead_) {
            file = ahead_->take(index, report);
            if (!file) {
                // From here on entry after entry, as if nothing had been written ahead: the
                // failure to come, if any, is then exactly the one a serial extraction meets.
                ahead_.reset();
            }
        }
        if (!file) {
            file = writeHere(entry, relative, reported, report);
        }
        file->close();
        setEntryTimes(target_, relative, entry.info.dosDate);
        files_->progress(Progress, size, size, name);
        files_->progress(Completed, size, size, name);
    }

private:
    // Writes the entry's file, reporting its batches after the first `reported`, which went out
    // while it was being written ahead.
    platform::OutputFile writeHere(const ZipEntry& entry, const std::filesystem::path& relative,
                                   std::size_t reported,
                                   const std::function<void(std::uint64_t)>& report) {
        checkZipStatus(unzGoToFilePos64(archive_, &entry.position));
        zip::EntryData data(archive_, entry);
        platform::OutputFile file = target_.replaceFile(relative, zip::ownerExecutable(entry.info));
        if (!buffer_) {
            buffer_.emplace();
        }
        std::size_t batches = 0;
        zip::copyEntryData(data, file, buffer_->span(), [&](std::uint64_t written) {
            if (++batches > reported) {
                report(written);
            }
        });
        return file;
    }

    unzFile archive_;
    const platform::ContainedFolder& target_;
    bool overwrite_;
    std::shared_ptr<MultiFilesProgressMonitor> files_;
    std::optional<zip::BatchBuffer> buffer_;
    std::unique_ptr<zip::ParallelEntryWriter> ahead_;  // gone before the folder and the entries
};

}  // namespace

void ZipExtractor::ArchiveCloser::operator()(void* archive) const {
    unzClose(archive);
}

void unzipArchive(const std::filesystem::path& archivePath,
                  const std::filesystem::path& targetFolder, bool overwrite,
                  std::shared_ptr<ProgressMonitor> monitor, unsigned threads) {
    ZipExtractor extractor(archivePath, overwrite, std::move(monitor), threads);
    extractor.extractAll(targetFolder);
}

std::uint64_t declaredContentSize(const std::filesystem::path& archivePath) {
    std::error_code error;
    const std::unique_ptr<void, int (*)(unzFile)> archive(
        std::filesystem::exists(archivePath, error) ? openZipArchive(archivePath) : nullptr,
        unzClose);
    if (!archive) {
        throw BadZipFile("it cannot be opened as a zip archive");
    }
    std::uint64_t total = 0;
    int status = unzGoToFirstFile(archive.get());
    for (; status == UNZ_OK; status = unzGoToNextFile(archive.get())) {
        ZipEntry entry;
        checkZipStatus(zip::readCurrentEntry(archive.get(), entry));
        if (!zip::isFolderName(entry.name)) {
            const std::uint64_t size = entry.info.uncompressed_size;
            total = platform::saturatingAdd(total, size);
        }
    }
    checkZipStatus(status);
    return total;
}

ZipExtractor::ZipExtractor(const std::filesystem::path& archivePath, bool overwrite,
                           std::shared_ptr<ProgressMonitor> monitor, unsigned threads)
    : archivePath_(archivePath),
      overwrite_(overwrite),
      monitor_(std::move(monitor)),
      threads_(threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency())) {
    std::error_code error;
    if (std::filesystem::exists(archivePath_, error)) {
        archive_.reset(openZipArchive(archivePath_));
    }
}

ZipExtractor::~ZipExtractor() = default;

void ZipExtractor::extractAll(const std::filesystem::path& targetFolder) {
    // Only a missing target is created here. Whatever already stands at the path, a file
    // included, is judged by the folder check below, once the Notice has gone out.
    if (!std::filesystem::exists(std::filesystem::symlink_status(targetFolder))) {
        std::filesystem::create_directories(targetFolder);
    }
    monitor_->progress(Notice, 0, 0, "unzip://" + platform::utf8Of(targetFolder));
    std::error_code error;
    if (!std::filesystem::is_directory(targetFolder, error)) {
        throw InvalidDirectory(targetFolder);
    }
    const platform::ContainedFolder target(targetFolder);

    // The whole directory first: the sizes for the files monitor, and the records for the
    // threads writing ahead. A record that cannot be read ends the entries; what comes before it
    // is extracted, and then its status is thrown.
    const Directory directory = readDirectory(archive_.get());
    // Checked before anything is written: whichever came first, the other could not be made.
    if (const auto clash = zip::clashingEntries(directory.entries)) {
        throw BadZipFile("entries " + clash->first + " and " + clash->second +
                         " need a file and a folder of one name");
    }
    Extraction extraction(archive_.get(), target, overwrite_,
                          std::make_shared<MultiFilesProgressMonitor>(monitor_, directory.sizes));
    extraction.writeAhead(archivePath_, directory.entries, threads_);
    for (std::size_t index = 0; index < directory.entries.size(); ++index) {
        extraction.extract(directory.entries[index], index);
    }
    checkZipStatus(directory.end);
}

}  // namespace quorin::common::cloud
