#pragma once

// Writes zip archives for the tests with minizip's writer, so that every archive a test reads is
// made right there from what the test says about it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorin::test {

struct EntryOptions {
    bool deflate = true;
    // A Unix mode (type and permission bits), written to the high half of the external
    // attributes. Without one, the entry is marked as made on MS-DOS (host 0) with no attributes.
    std::optional<std::uint32_t> unixMode;
    // The host the entry claims to be made on when it has a mode: 3 is Unix, 0 MS-DOS.
    unsigned host = 3;
    // The entry's time as zip tools show it, local time.
    int year = 2020, month = 1, day = 2, hour = 3, minute = 4, second = 6;
};

class ArchiveBuilder {
public:
    // Creates (or replaces) the archive at `path`. Throws std::runtime_error.
    explicit ArchiveBuilder(const std::filesystem::path& path);
    ArchiveBuilder(const ArchiveBuilder&) = delete;
    ArchiveBuilder& operator=(const ArchiveBuilder&) = delete;
    // Finishes the archive unless close() did.
    ~ArchiveBuilder();

    ArchiveBuilder& add(const std::string& name, const std::string& data,
                        const EntryOptions& options = {});
    // A symbolic link as Unix zip tools store one: mode 0120777, the target text as data.
    ArchiveBuilder& addSymlink(const std::string& name, const std::string& target);
    // A deflated entry whose compressed bytes are given as they are, with the uncompressed size
    // and CRC it claims; for entries whose data is damaged.
    ArchiveBuilder& addRawDeflated(const std::string& name, const std::string& compressed,
                                   std::uint64_t claimedSize, std::uint32_t claimedCrc);
    // A stored entry with `data` as it is, claiming the uncompressed size and CRC given.
    ArchiveBuilder& addRawStored(const std::string& name, const std::string& data,
                                 std::uint64_t claimedSize, std::uint32_t claimedCrc);
    // Writes the central directory. Throws std::runtime_error.
    void close();

private:
  ArchiveBuilder& addRaw(const std::string& name, int method, const std::string& bytes,
                         std::uint64_t claimedSize, std::uint32_t claimedCrc);

  void* zip_ = nullptr;
};

// Raw deflate data of `data` (no zlib header), ended by a sync flush rather than a final block,
// so that more blocks may be appended.
std::string deflateUnfinished(const std::string& data);

// Raw deflate data of `data`, a finished stream.
std::string deflateWhole(const std::string& data);

// The CRC-32 of `data`, as zip entries carry it.
std::uint32_t crcOf(const std::string& data);

// `size` bytes of text-like content that compresses but not trivially.
std::string sampleContent(std::size_t size);

}  // namespace quorin::test
