/*
 * Guards and clears folders the program creates for itself on Windows. Each folder is opened by
 * handle and rejected when it is a link, not a folder, or `foreignAccess` reports a reason. An
 * `OwnedFolder` keeps that handle together with its path, and lists its entries through the
 * handle. Removal opens each entry itself, descends only into real folders, and deletes each one
 * through its handle when that handle closes. A folder that gains entries before it can be deleted
 * is retried a bounded number of times.
 */
#include <windows.h>

#include "platform/owned_folder.h"
#include "platform/plain_files.h"
#include "platform/utf8_path.h"
#include "platform/windows_error.h"
#include "platform/windows_files.h"

namespace quorin::platform {
namespace fs = std::filesystem;
namespace {

using windows::native;

// Listing and checking need these; without delete sharing no one renames or replaces the folder
// while it is held.
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL;
// A folder that was replaced while it was being removed is tried again this often.
constexpr int kRemoveAttempts = 4;

// The path is turned into UTF-8 so that any Windows name fits into the narrow message.
UnsafeFolder refusal(const fs::path& path, const std::string& reason) {
    return UnsafeFolder("Refusing the folder " + utf8Of(path) + ": " + reason);
}

bool isMissing(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory;
}

// The folder at `path`, checked; nullopt when nothing is there and `missingIsFine`.
std::optional<FileHandle> openChecked(const fs::path& path, bool missingIsFine) {
    std::error_code error;
    FileHandle folder = windows::openEntry(path, kFolderAccess, OPEN_EXISTING, 0, error);
    if (!folder.valid()) {
        if (isMissing(error)) {
            if (missingIsFine) {
                return std::nullopt;
            }
            throw refusal(path, "it does not exist");
        }
        throw refusal(path, "it cannot be opened: " + error.message());
    }
    // The kind is read from the open handle, not looked up again by name, so the object checked is
    // the object held.
    const windows::EntryKind kind = windows::kindOf(folder);
    if (kind.link) {
        throw refusal(path, "it is a symbolic link");
    }
    if (!kind.folder) {
        throw refusal(path, "it is not a folder");
    }
    // An empty reason means the access is acceptable.
    if (const std::string reason = windows::foreignAccess(folder); !reason.empty()) {
        throw refusal(path, reason);
    }
    return folder;
}

// The entries of the folder open at `folder`, read through that handle: opening the folder again
// by name would be refused while it is held for deletion.
std::vector<std::string> namesIn(const FileHandle& folder, const fs::path& path) {
    std::vector<std::string> names;
    // Each fill holds a chain of `FILE_ID_BOTH_DIR_INFO` records that are read in place through a
    // cast, hence the 8-byte alignment.
    alignas(8) char buffer[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!::GetFileInformationByHandleEx(native(folder), kind, buffer, sizeof buffer)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_NO_MORE_FILES) {
                return names;
            }
            throw fs::filesystem_error("list folder", path, windowsError(error));
        }
        kind = FileIdBothDirectoryInfo;
        for (const char* at = buffer;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            // The name is not NUL-terminated and its length is in bytes: 10 bytes are 5
            // characters.
            const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                names.push_back(utf8Of(fs::path(name)));
            }
            // An offset of 0 marks the last record of this fill; the outer loop then asks for
            // more.
            if (entry->NextEntryOffset == 0) {
                break;
            }
            at += entry->NextEntryOffset;
        }
    }
}

// Removes the entry at `path` together with anything inside it; an entry that is already gone
// counts as removed.
void removeAt(const fs::path& path) {
    for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
        std::error_code error;
        // The entry itself: a link or junction is removed as one, never followed.
        const FileHandle entry = windows::openEntry(
            path, DELETE | kFolderAccess, OPEN_EXISTING, 0, error,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        if (!entry.valid()) {
            if (isMissing(error)) {
                return;
            }
            throw fs::filesystem_error("remove", path, error);
        }
        const windows::EntryKind kind = windows::kindOf(entry);
        if (kind.folder && !kind.link) {
            // Only ownership by another user stops removal; other reasons that `openChecked` would
            // refuse do not.
            if (windows::foreignAccess(entry) == "it belongs to another user") {
                throw fs::filesystem_error(
                    "remove", path, std::make_error_code(std::errc::operation_not_permitted));
            }
            // Each child is reopened by name and removed the same way, depth first.
            for (const std::string& child : namesIn(entry, path)) {
                removeAt(path / pathFromUtf8(child));
            }
        }
        error = windows::deleteWhenClosed(entry);
        if (!error) {
            return;
        }
        // A folder that is not empty gained entries after it was listed, so the loop opens it
        // again and relists it.
        if (error != std::errc::directory_not_empty) {
            throw fs::filesystem_error("remove", path, error);
        }
    }
    // After `kRemoveAttempts` rounds that all found new entries, the failure is reported as
    // try-again.
    throw fs::filesystem_error("remove", path,
                               std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace

std::optional<OwnedFolder> OwnedFolder::openIfPresent(const fs::path& path) {
    // A path with a trailing separator, such as `C:\a\b\`, has no filename, so `C:\a\b` is opened
    // instead.
    const fs::path folder = path.has_filename() ? path : path.parent_path();
    // A missing folder gives nullopt; every other failure throws `UnsafeFolder`.
    std::optional<FileHandle> handle = openChecked(folder, true);
    if (!handle) {
        return std::nullopt;
    }
    return OwnedFolder(std::move(*handle), folder);
}

OwnedFolder OwnedFolder::makeChild(const std::string& name) const {
    return madeIn(handle_.get(), path_ / pathFromUtf8(name));
}

OwnedFolder OwnedFolder::makeIn(const fs::path& parent, const std::string& name) {
    return madeIn(FileHandle::kNone, parent / pathFromUtf8(name));
}

OwnedFolder OwnedFolder::madeIn(FileHandle::Native, const fs::path& path) {
    // An existing entry is accepted here but must still pass `openChecked` below, so a link or a
    // foreign folder at the name is refused.
    const std::error_code made = createNewFolder(path, FileAccess::kOwnerOnly);
    if (made && made != std::errc::file_exists) {
        throw fs::filesystem_error("create folder", path, made);
    }
    // With `missingIsFine` false, `openChecked` throws rather than return nullopt, so the
    // dereference always has a value.
    return OwnedFolder(std::move(*openChecked(path, false)), path);
}

std::vector<std::string> OwnedFolder::entryNames() const {
    // Because of the restart class, every call lists the whole folder again.
    return namesIn(handle_, path_);
}

bool OwnedFolder::holdsPlainFile(const std::string& name) const {
    // Goes by name rather than through the held handle, and a link is never reported as a plain
    // file.
    const windows::EntryKind kind = windows::kindAt(path_ / pathFromUtf8(name));
    return kind.exists && !kind.folder && !kind.link;
}

void OwnedFolder::remove(const std::string& name) const {
    // Removes the whole subtree; a missing name is no error.
    removeAt(path_ / pathFromUtf8(name));
}

void OwnedFolder::removeEmptyFolder(const std::string& name) const {
    const fs::path folder = path_ / pathFromUtf8(name);
    // A missing folder passes; a folder that is not empty, or anything else found at the name,
    // throws.
    if (const std::error_code error = platform::removeEmptyFolder(folder)) {
        throw fs::filesystem_error("remove", folder, error);
    }
}

}  // namespace quorin::platform
