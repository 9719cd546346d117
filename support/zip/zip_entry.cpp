#include "support/zip/zip_entry.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <utility>

namespace quorin::common::cloud::zip {
namespace {

constexpr unsigned kInputBufferSize = 16384;
constexpr unsigned long kNameBufferSize = 1024;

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

}  // namespace

// The name buffer is the usual 1,024 bytes; a longer name (minizip then copies only what fits,
// unterminated) is read again into a buffer of its own size rather than cut, since a cut name
// could turn into another one, a folder name among them.
int readCurrentEntry(unzFile archive, ZipEntry& entry) {
    std::string name(kNameBufferSize, '\0');
    int status = unzGetCurrentFileInfo64(archive, &entry.info, name.data(), kNameBufferSize,
                                         nullptr, 0, nullptr, 0);
    if (status == UNZ_OK && entry.info.size_filename >= kNameBufferSize) {
        name.assign(entry.info.size_filename + 1, '\0');
        // size_filename is 16 bits wide in the format, so the size always fits minizip's uLong.
        status = unzGetCurrentFileInfo64(archive, &entry.info, name.data(),
                                         static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0);
    }
    if (status == UNZ_OK) {
        status = unzGetFilePos64(archive, &entry.position);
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

namespace {

// The components of a name as the folder it is extracted into splits it: at "/", with empty
// and "." components skipped.
std::vector<std::string_view> nameParts(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, slash - start);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    return parts;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> clashingEntries(
    std::span<const ZipEntry> entries) {
    // Each place on disk, by the first entry that needs it as a folder or as a file.
    std::map<std::string, const std::string*, std::less<>> folders;
    std::map<std::string, const std::string*, std::less<>> files;
    for (const ZipEntry& entry : entries) {
        const std::vector<std::string_view> parts = nameParts(entry.name);
        const std::size_t folderCount =
            isFolderName(entry.name) || parts.empty() ? parts.size() : parts.size() - 1;
        std::string place;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            place += (i == 0 ? "" : "/") + std::string(parts[i]);
            auto& mine = i < folderCount ? folders : files;
            const auto& other = i < folderCount ? files : folders;
            if (const auto found = other.find(place); found != other.end()) {
                return std::pair(*found->second, entry.name);
            }
            mine.emplace(place, &entry.name);
        }
    }
    return std::nullopt;
}

bool isFolderName(std::string_view name) {
    return name.empty() || name.back() == '/';
}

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

std::int64_t progressCount(std::uint64_t value) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

EntryData::EntryData(unzFile archive, const ZipEntry& entry) : archive_(archive), entry_(entry) {
    if ((entry.info.flag & kEncryptedFlag) != 0) {
        throw damaged("it is encrypted");
    }
    if (entry.info.compression_method != kStored && entry.info.compression_method != kDeflated) {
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

EntryData::~EntryData() {
    if (inflating_) {
        inflateEnd(&stream_);
    }
    if (open_) {
        unzCloseCurrentFile(archive_);  // raw: minizip has no CRC of its own to report
    }
}

std::size_t EntryData::read(char* block, std::size_t size) {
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

BadZipFile EntryData::damaged(const std::string& what) const {
    return BadZipFile("entry " + entry_.name + ": " + what);
}

BadZipFile EntryData::beyondSize() const {
    return damaged("it holds more than its declared " + std::to_string(declared()) + " bytes");
}

// The next raw bytes into `into`; 0 when the entry's compressed data is used up.
std::size_t EntryData::readRaw(char* into, std::size_t size) {
    const int got = unzReadCurrentFile(archive_, into, static_cast<unsigned>(size));
    if (got < 0) {
        throw damaged("its data cannot be read (minizip status " + std::to_string(got) + ")");
    }
    return static_cast<std::size_t>(got);
}

std::size_t EntryData::copyStored(char* block, std::size_t size) {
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

std::size_t EntryData::inflate(char* block, std::size_t size) {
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

void EntryData::checkEnd() const {
    if (produced_ != declared()) {
        throw damaged("it holds " + std::to_string(produced_) + " bytes, not its declared " +
                      std::to_string(declared()));
    }
    if (crc_ != entry_.info.crc) {
        throw damaged("its CRC does not match its data");
    }
}

void copyEntryData(EntryData& data, platform::OutputFile& file, std::span<char> buffer,
                   const std::function<void(std::uint64_t written)>& afterBatch) {
    std::uint64_t written = 0;
    for (;;) {
        std::size_t filled = 0;
        std::size_t blocks = 0;
        bool ended = false;
        try {
            for (; blocks < kBlocksPerBatch && filled + kBlockSize <= buffer.size(); ++blocks) {
                const std::size_t got = data.read(buffer.data() + filled, kBlockSize);
                if (got == 0) {
                    ended = true;
                    break;
                }
                filled += got;
            }
        } catch (...) {
            // A block-by-block copy would have written these blocks before meeting the failure;
            // should writing them fail, that failure is the one it would have met first.
            file.write(buffer.data(), filled);
            throw;
        }
        file.write(buffer.data(), filled);
        written += filled;
        if (ended) {
            return;
        }
        afterBatch(written);
    }
}

}  // namespace quorin::common::cloud::zip
