/*
 * Finds and edits the few PE header fields that stamping touches. peLayout follows the DOS
 * header's pointer to the PE signature, then the COFF header, then the optional header, and
 * records where the CheckSum field and the security directory entry lie. The other functions read
 * or write only through that layout. A signature has to be removed before stamped bytes change,
 * and updateChecksum has to run after the last change, because the checksum covers every byte of
 * the file.
 */
#include "tools/stamp/pe_image.h"

#include <cstdint>
#include <stdexcept>

namespace quorin::stamp {
namespace {

// The DOS header field that holds the file offset of the PE signature.
constexpr std::size_t kNewHeaderPointerAt = 0x3C;
constexpr std::size_t kCoffHeaderSize = 20;
constexpr std::size_t kSecurityDirectoryIndex = 4;
constexpr std::size_t kDirectoryEntrySize = 8;
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;

// Reads 1 to 4 bytes at at, least significant first, without bounds checks; callers check the
// range beforehand.
std::uint32_t littleEndian(std::string_view file, std::size_t at, std::size_t bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + i])) << (8 * i);
    }
    return value;
}

// Always writes 4 bytes.
void putLittleEndian(std::string& file, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        file[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

struct CertificateTable {
    std::size_t offset;
    std::size_t size;
};

// For the security directory, the first field is a plain file offset, not an address in memory, so
// it can be compared with the file size directly.
CertificateTable certificateTable(std::string_view file, const PeLayout& layout) {
    return {littleEndian(file, layout.securityEntryAt, 4),
            littleEndian(file, layout.securityEntryAt + 4, 4)};
}

}  // namespace

std::optional<PeLayout> peLayout(std::string_view file) {
    // Needs at least 0x40 bytes, so the pointer at 0x3C can be read whole.
    if (file.size() < kNewHeaderPointerAt + 4 || file.substr(0, 2) != "MZ") {
        return std::nullopt;
    }
    const std::size_t signatureAt = littleEndian(file, kNewHeaderPointerAt, 4);
    const std::size_t coffAt = signatureAt + 4;
    const std::size_t optionalAt = coffAt + kCoffHeaderSize;
    if (optionalAt + 2 > file.size() ||
        file.substr(signatureAt, 4) != std::string_view("PE\0\0", 4)) {
        return std::nullopt;
    }
    // SizeOfOptionalHeader, 16 bytes into the COFF header.
    const std::size_t optionalSize = littleEndian(file, coffAt + 16, 2);
    const std::uint32_t magic = littleEndian(file, optionalAt, 2);
    // PE32 and PE32+ differ in the width of four fields before the directories.
    const std::size_t directoriesAt = optionalAt + (magic == kPe32PlusMagic ? 112 : 96);
    // The security entry, the fifth at 8 bytes each, has to end within the optional header's
    // stated size, and that header has to lie within the file.
    if ((magic != kPe32Magic && magic != kPe32PlusMagic) ||
        directoriesAt + (kSecurityDirectoryIndex + 1) * kDirectoryEntrySize >
            optionalAt + optionalSize ||
        optionalAt + optionalSize > file.size()) {
        return std::nullopt;
    }
    // NumberOfRvaAndSizes, the 4-byte count just before the directories; with 4 or fewer, the
    // security entry does not exist.
    const std::size_t directoryCount = littleEndian(file, directoriesAt - 4, 4);
    if (directoryCount <= kSecurityDirectoryIndex) {
        return std::nullopt;
    }
    // CheckSum sits 64 bytes into the optional header in both formats; the security entry is 32
    // bytes past the start of the directories.
    return PeLayout{optionalAt + 64, directoriesAt + kSecurityDirectoryIndex * kDirectoryEntrySize};
}

bool hasSignature(std::string_view file, const PeLayout& layout) {
    const CertificateTable table = certificateTable(file, layout);
    // Either field being nonzero counts as signed.
    return table.offset != 0 || table.size != 0;
}

void removeSignature(std::string& file, const PeLayout& layout) {
    const CertificateTable table = certificateTable(file, layout);
    // The table must start after the headers' entry, lie within the file, and run exactly to its
    // end. For example, a 10000-byte file with a table at 9000 of size 1000 is cut back to 9000
    // bytes.
    if (table.offset <= layout.securityEntryAt || table.offset > file.size() ||
        table.size != file.size() - table.offset) {
        throw std::runtime_error(
            "the input's Authenticode signature is not at the end of the file, where signers "
            "put it; refusing to cut it out");
    }
    file.resize(table.offset);
    putLittleEndian(file, layout.securityEntryAt, 0);
    putLittleEndian(file, layout.securityEntryAt + 4, 0);
}

// A ones'-complement style sum of 16-bit words with the carries folded back in, the checksum
// field itself counting as zero, plus the file's length.
std::uint32_t peChecksum(std::string_view file, const PeLayout& layout) {
    // Bytes past the end read as zero, which pads a file of odd length, and the four CheckSum
    // bytes read as zero too.
    const auto byteAt = [&](std::size_t i) -> std::uint32_t {
        if (i >= file.size() || (i >= layout.checksumAt && i < layout.checksumAt + 4)) {
            return 0;
        }
        return static_cast<unsigned char>(file[i]);
    };
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < file.size(); i += 2) {
        sum += byteAt(i) | (byteAt(i + 1) << 8);
        // The carry is folded back after every word, keeping the sum within 17 bits so it never
        // overflows.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    // The file length is added once, after the final fold.
    return sum + static_cast<std::uint32_t>(file.size());
}

void updateChecksum(std::string& file, const PeLayout& layout) {
    // A zero checksum means the image carries none, and it stays zero.
    if (littleEndian(file, layout.checksumAt, 4) != 0) {
        putLittleEndian(file, layout.checksumAt, peChecksum(file, layout));
    }
}

}  // namespace quorin::stamp
