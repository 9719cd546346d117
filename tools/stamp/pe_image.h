#pragma once

// The little of a Windows program's PE headers that stamping touches: whether a file is one at
// all, its Authenticode signature (the certificate table the security directory names, which
// osslsigncode and signtool append at the end of the file) and the header's checksum, which
// changes with every stamped byte.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorin::stamp {

struct PeLayout {
    std::size_t checksumAt;       // the optional header's CheckSum field
    std::size_t securityEntryAt;  // the security directory entry: file offset and size
};

// Where those fields lie in `file`; nullopt when `file` is no PE image (the Linux program, say).
std::optional<PeLayout> peLayout(std::string_view file);

// Whether the security directory names a certificate table.
bool hasSignature(std::string_view file, const PeLayout& layout);

// Cuts the certificate table off `file` and clears its directory entry, leaving the image as it
// was before signing (but for the alignment padding that signing added). Throws
// std::runtime_error when the table is not where a signer puts it, at the end of the file.
void removeSignature(std::string& file, const PeLayout& layout);

// The checksum Windows' CheckSumMappedFile computes for `file`.
std::uint32_t peChecksum(std::string_view file, const PeLayout& layout);

// Writes peChecksum() into the header, unless the header has none (zero): the linker's value
// no longer holds once a field is stamped.
void updateChecksum(std::string& file, const PeLayout& layout);

}  // namespace quorin::stamp
