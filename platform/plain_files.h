#pragma once

// Small files written whole and read whole, and folders made or removed by name, the same way on
// every system.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace quorin::platform {

enum class FileAccess {
    kOwnerOnly,      // may hold a secret
    kEveryoneReads,  // only the owner writes
};

// What a symbolic link (on Windows: any reparse point) standing at the named place does.
enum class LinkAtName {
    kFollow,  // the place is the user's choice, wherever it points
    kRefuse,  // the operation fails (ELOOP), the link is never followed
};

// Replaces `fileName` inside `folder` with `pieces` written one after another. The bytes go to a
// fresh temporary file (created exclusively, never through a link) with `access`, are flushed to
// the disk, and the file is then renamed over the name: readers never see half a file, and a
// link planted at the name is replaced, not written through. The failing step's error, or none;
// the temporary file never outlives a failure. `link` is about the folder's own name.
std::error_code replaceFileIn(const std::filesystem::path& folder, const std::string& fileName,
                              std::span<const std::string_view> pieces, FileAccess access,
                              LinkAtName link = LinkAtName::kFollow);

// The whole content of the plain file at `path`; `link` is about the file's own name. Fails
// with EINVAL for anything but a plain file (a FIFO never holds the caller up) and with EFBIG when
// it is longer than `maxBytes`.
std::error_code readPlainFile(const std::filesystem::path& path, std::string& content,
                              LinkAtName link = LinkAtName::kFollow,
                              std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

// Makes the folder `path`, with `access` (kEveryoneReads: only the owner writes). Never reuses
// what stands at the name, nor follows a link there: EEXIST then.
std::error_code createNewFolder(const std::filesystem::path& path, FileAccess access);

// Moves the folder `from` to the new name `to` on the same file system, with `access` from then
// on. Never replaces what stands at `to`, nor follows a link there: EEXIST then. A move to
// another file system fails (EXDEV), as does one where the file system cannot move without
// replacing.
std::error_code moveFolderToNewName(const std::filesystem::path& from,
                                    const std::filesystem::path& to, FileAccess access);

// Removes the empty folder `path`; a link that replaced it is never followed. Nothing there is no
// error.
std::error_code removeEmptyFolder(const std::filesystem::path& path);

}  // namespace quorin::platform
