#include "support/zip/zip_extractor.h"

#include <unzip.h>
#include <zlib.h>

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

#include "platform/disk_space.h"

namespace quorin::common::cloud {
namespace {

constexpr unsigned kCopyBufferSize = 8192;
constexpr unsigned kInputBufferSize = 16384;
constexpr unsigned long kNameBufferSize = 1024;
constexpr unsigned kBlocksPerReport = 100;

// Zip's numbers for what the entry data reader understands.
constexpr unsigned long kStored = 0;
constexpr unsigned long kDeflated = 8;
constexpr unsigned long kEncryptedFlag = 1;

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

// The open current entry's data as the entry's bytes, in blocks, checked against what the
// directory declares. minizip hands out the raw data only: its own inflating stops quietly at the
// declared size, which would hide an entry holding more, and it reports a CRC mismatch only on
// closing, after everything was written.
class EntryData {
  public:
    // Opens the current entry raw. Throws BadZipFile for what this reader cannot read.
    EntryData(unzFile archive, const Entry& entry) : archive_(archive), entry_(entry) {
        if ((entry.info.flag & kEncryptedFlag) != 0) {
            throw damaged("it is encrypted");
        }
        if (entry.info.compression_method != kStored &&
            entry.info.compression_method != kDeflated) {
            throw damaged("unsupported compression method " +
                          std::to_string(entry.info.compression_method));
        }
        int method = 0;
        checkZipStatus(unzOpenCurrentFile2(archive_, &method, nullptr, 1));
        open_ = true;
        if (entry.info.compression_method == kDeflated) {
            if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) {
                throw InternalZipError();
            }
            inflating_ = true;
            input_.resize(kInputBufferSize);
        }
    }
    EntryData(const EntryData&) = delete;
    EntryData& operator=(const EntryData&) = delete;
    ~EntryData() {
        if (inflating_) {
            inflateEnd(&stream_);
        }
        if (open_) {
            unzCloseCurrentFile(archive_);  // raw: minizip has no CRC of its own to report
        }
    }

    // Fills `block` as far as the data goes and answers how much; 0 once the entry's data has
    // ended and matched its declared size and CRC. Never answers bytes beyond the declared size:
    // the block that crosses it is cut there, and the next call throws.
    std::size_t read(char* block, std::size_t size) {
        if (beyondSize_) {
            throw beyondSize();
        }
        std::size_t got = inflating_ ? inflate(block, size) : copyStored(block, size);
        if (got > declared() - produced_) {
            got = static_cast<std::size_t>(declared() - produced_);
            beyondSize_ = true;
            if (got == 0) {
                throw beyondSize();
            }
        }
        produced_ += got;
        crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(block), static_cast<uInt>(got));
        if (got == 0) {
            checkEnd();
        }
        return got;
    }

  private:
    std::uint64_t declared() const { return entry_.info.uncompressed_size; }

    BadZipFile damaged(const std::string& what) const {
        return BadZipFile("entry " + entry_.name + ": " + what);
    }
    BadZipFile beyondSize() const {
        return damaged("it holds more than its declared " + std::to_string(declared()) + " bytes");
    }

    // The next raw bytes into `into`; 0 when the entry's compressed data is used up.
    std::size_t readRaw(char* into, std::size_t size) {
        const int got = unzReadCurrentFile(archive_, into, static_cast<unsigned>(size));
        if (got < 0) {
            throw damaged("its data cannot be read (minizip status " + std::to_string(got) + ")");
        }
        return static_cast<std::size_t>(got);
    }

    std::size_t copyStored(char* block, std::size_t size) {
        std::size_t filled = 0;
        while (filled < size) {
            const std::size_t got = readRaw(block + filled, size - filled);
            if (got == 0) {
                break;
            }
            filled += got;
        }
        return filled;
    }

    std::size_t inflate(char* block, std::size_t size) {
        stream_.next_out = reinterpret_cast<Bytef*>(block);
        stream_.avail_out = static_cast<uInt>(size);
        while (stream_.avail_out > 0 && !streamEnded_) {
            if (stream_.avail_in == 0) {
                const std::size_t got = readRaw(input_.data(), input_.size());
                if (got == 0 && stream_.total_in == 0 && declared() == 0) {
                    // Some writers store an empty deflated entry as no data at all.
                    streamEnded_ = true;
                    break;
                }
                if (got == 0) {
                    throw damaged("its data ends before its deflate stream does");
                }
                stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
                stream_.avail_in = static_cast<uInt>(got);
            }
            const int status = ::inflate(&stream_, Z_NO_FLUSH);
            if (status == Z_STREAM_END) {
                streamEnded_ = true;
            } else if (status == Z_MEM_ERROR) {
                throw InternalZipError();
            } else if (status != Z_OK) {
                throw damaged(std::string("its data is damaged (") +
                              (stream_.msg != nullptr ? stream_.msg : "inflate failed") + ")");
            }
        }
        return size - stream_.avail_out;
    }

    void checkEnd() const {
        if (produced_ != declared()) {
            throw damaged("it holds " + std::to_string(produced_) + " bytes, not its declared " +
                          std::to_string(declared()));
        }
        if (crc_ != entry_.info.crc) {
            throw damaged("its CRC does not match its data");
        }
    }

    unzFile archive_;
    const Entry& entry_;
    bool open_ = false;
    bool inflating_ = false;
    z_stream stream_{};
    std::vector<char> input_;
    bool streamEnded_ = false;
    bool beyondSize_ = false;
    std::uint64_t produced_ = 0;
    uLong crc_ = crc32(0L, Z_NULL, 0);
};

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

std::uint64_t declaredContentSize(const std::filesystem::path& archivePath) {
    std::error_code error;
    const std::unique_ptr<void, int (*)(unzFile)> archive(
        std::filesystem::exists(archivePath, error) ? unzOpen64(archivePath.c_str()) : nullptr,
        unzClose);
    if (!archive) {
        throw BadZipFile("it cannot be opened as a zip archive");
    }
    std::uint64_t total = 0;
    int status = unzGoToFirstFile(archive.get());
    for (; status == UNZ_OK; status = unzGoToNextFile(archive.get())) {
        Entry entry;
        checkZipStatus(readCurrentEntry(archive.get(), entry));
        if (!isFolderName(entry.name)) {
            const std::uint64_t size = entry.info.uncompressed_size;
            total = platform::saturatingAdd(total, size);
        }
    }
    checkZipStatus(status);
    return total;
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
        throw BadZipFile("entry " + name + ": its name leads out of the target folder");
    }
    const std::filesystem::path relative(name);
    if (isFolderName(name)) {
        target.createFolders(relative);
        return;
    }

    if (!overwrite_ && target.isOccupied(relative)) {
        return;
    }

    const std::int64_t size = count(entry.info.uncompressed_size);
    EntryData data(archive, entry);
    platform::OutputFile file = target.replaceFile(relative, ownerExecutable(entry.info));
    std::vector<char> buffer(kCopyBufferSize);
    std::uint64_t written = 0;
    unsigned blocks = 0;
    for (std::size_t got = data.read(buffer.data(), buffer.size()); got > 0;
         got = data.read(buffer.data(), buffer.size())) {
        file.write(buffer.data(), got);
        written += got;
        if (++blocks % kBlocksPerReport == 0) {
            filesMonitor_->progress(Progress, count(written), size, name);
        }
    }
    file.close();
    setEntryTimes(target, relative, entry.info.dosDate);
    filesMonitor_->progress(Progress, size, size, name);
    filesMonitor_->progress(Completed, size, size, name);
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
