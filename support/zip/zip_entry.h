#pragma once

// One entry of a zip archive as the extractor sees it, and the reading of its data: shared by the
// thread that extracts an archive in order and the threads that write entries ahead of it
// (parallel_entry_writer.h). Not part of the extractor's interface.

#include <unzip.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/contained_folder.h"
#include "support/zip/zip_errors.h"

namespace quorin::common::cloud::zip {

// Entry data is read in blocks of this size, and written and reported after every this many
// blocks: one write of 800 KiB where blocks alone would take a hundred calls. On zip_bench's
// 1 GiB archives that took about a fifth off the processor time of an extraction.
constexpr std::size_t kBlockSize = 8192;
constexpr std::size_t kBlocksPerBatch = 100;
constexpr std::size_t kBatchSize = kBlockSize * kBlocksPerBatch;

// An entry's record in the central directory: its information, its whole name and where the
// record is, for handles other than the one that read it.
struct ZipEntry {
    unz_file_info64 info{};
    std::string name;
    unz64_file_pos position{};
};

// Reads the current entry's record. Answers minizip's status; `entry` holds an entry only on
// UNZ_OK.
int readCurrentEntry(unzFile archive, ZipEntry& entry);

// Whether an entry name is a folder's: empty or ending in "/".
bool isFolderName(std::string_view name);

// Whether an entry name would put its file outside the folder it is extracted into.
bool leavesFolder(std::string_view name);

// Two entries of which one needs a file and the other a folder at the same place ("a" and
// "a/b", "a" and "a/"), as their names would be made on disk; nullopt when there are none. Such
// an archive cannot be extracted whole by anyone: its directory is damaged.
std::optional<std::pair<std::string, std::string>> clashingEntries(
    std::span<const ZipEntry> entries);

// Whether the entry's file gets the owner's execute bit.
bool ownerExecutable(const unz_file_info64& info);

// A size as a progress count; no real archive entry comes near the signed 64-bit limit.
std::int64_t progressCount(std::uint64_t value);

// A buffer of one batch, filled block by block and left uninitialized.
class BatchBuffer {
public:
    BatchBuffer() : bytes_(std::make_unique_for_overwrite<char[]>(kBatchSize)) {}
    std::span<char> span() const { return {bytes_.get(), kBatchSize}; }

private:
    std::unique_ptr<char[]> bytes_;
};

// The open current entry's data as the entry's bytes, in blocks, checked against what the
// directory declares. minizip hands out the raw data only: its own inflating stops quietly at the
// declared size, which would hide an entry holding more, and it reports a CRC mismatch only on
// closing, after everything was written.
class EntryData {
public:
    // Opens the archive's current entry, which `entry` describes, raw. Throws BadZipFile for what
    // this reader cannot read.
    EntryData(unzFile archive, const ZipEntry& entry);
    EntryData(const EntryData&) = delete;
    EntryData& operator=(const EntryData&) = delete;
    ~EntryData();

    // Fills `block` as far as the data goes and answers how much; 0 once the entry's data has
    // ended and matched its declared size and CRC. Never answers bytes beyond the declared size:
    // the block that crosses it is cut there, and the next call throws.
    std::size_t read(char* block, std::size_t size);

private:
    std::uint64_t declared() const { return entry_.info.uncompressed_size; }
    BadZipFile damaged(const std::string& what) const;
    BadZipFile beyondSize() const;
    std::size_t readRaw(char* into, std::size_t size);
    std::size_t copyStored(char* block, std::size_t size);
    std::size_t inflate(char* block, std::size_t size);
    void checkEnd() const;

    unzFile archive_;
    const ZipEntry& entry_;
    bool open_ = false;
    bool inflating_ = false;
    z_stream stream_{};
    std::vector<char> input_;
    bool streamEnded_ = false;
    bool beyondSize_ = false;
    std::uint64_t produced_ = 0;
    uLong crc_ = crc32(0L, Z_NULL, 0);
};

// Copies all of `data` into `file` through `buffer`, one batch per write, and calls `afterBatch`
// with the bytes written so far after every batch of kBlocksPerBatch blocks (not after the
// shorter last one). When reading fails, the whole blocks read before are written first, so the
// file holds what a block-by-block copy would have, and the failure is thrown.
void copyEntryData(EntryData& data, platform::OutputFile& file, std::span<char> buffer,
                   const std::function<void(std::uint64_t written)>& afterBatch);

}  // namespace quorin::common::cloud::zip
