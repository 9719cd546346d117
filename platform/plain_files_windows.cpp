/*
 * Windows versions of the plain-file operations. A file is replaced by writing a randomly named
 * temporary file, flushing it and renaming it over the target. Reads go through an open handle
 * whose kind is checked first. Owner-only access comes from explicit security attributes when an
 * entry is created. A moved folder with readable access is reset to inherit from its new parent.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <array>
#include <cstdio>
#include <random>

#include "platform/plain_files.h"
#include "platform/utf8_path.h"
#include "platform/windows_error.h"
#include "platform/windows_files.h"

namespace quorin::platform {
namespace {

using windows::native;

// These errors are in the generic category; other failures carry Windows codes from
// `lastWindowsError` or `windowsError`.
std::error_code errorOf(std::errc value) {
    return std::make_error_code(value);
}

// "." + the name + 16 random hex digits; CREATE_NEW refuses a taken one.
std::wstring temporaryNameFor(const std::string& fileName) {
    std::random_device random;
    wchar_t digits[20];
    // Two 32-bit draws give a dash and 16 hex digits (17 characters plus NUL within 20), so
    // `a.txt` becomes something like `.a.txt-0000002a0000ff10`.
    std::swprintf(digits, 20, L"-%08x%08x", random(), random());
    return L"." + pathFromUtf8(fileName).wstring() + digits;
}

std::error_code writeAll(const FileHandle& file, std::string_view data) {
    while (!data.empty()) {
        // `WriteFile` takes a DWORD length, so at most 1 GiB is written per call: 3 GiB takes
        // three calls, and a short write just loops on the rest.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(native(file), data.data(), chunk, &written, nullptr)) {
            return lastWindowsError();
        }
        data.remove_prefix(written);
    }
    return {};
}

// Removes the temporary file on every way out unless released.
class TemporaryFile {
public:
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    // Deletes by name, so it must be released once the file has been renamed to the target.
    ~TemporaryFile() {
        if (!path_.empty()) {
            ::DeleteFileW(path_.c_str());
        }
    }
    void release() { path_.clear(); }

private:
    std::filesystem::path path_;
};

std::error_code checkedFolder(const std::filesystem::path& folder, LinkAtName link) {
    const windows::EntryKind kind = windows::kindAt(folder);
    if (!kind.exists) {
        // The error reported is the thread's last Windows error left by the lookup.
        return lastWindowsError();
    }
    // With `kFollow`, a link at the folder's name is accepted and written through.
    if (kind.link && link == LinkAtName::kRefuse) {
        return errorOf(std::errc::too_many_symbolic_link_levels);
    }
    return {};
}

}  // namespace

std::error_code replaceFileIn(const std::filesystem::path& folder, const std::string& fileName,
                              std::span<const std::string_view> pieces, FileAccess access,
                              LinkAtName link) {
    const std::filesystem::path base = folder.empty() ? "." : folder;
    if (const std::error_code error = checkedFolder(base, link)) {
        return error;
    }
    // `ownerOnly` lives until the function returns, so `security` stays valid for `CreateFileW`.
    windows::OwnerOnlySecurity ownerOnly;
    SECURITY_ATTRIBUTES* security = nullptr;
    if (access == FileAccess::kOwnerOnly) {
        security = ownerOnly.attributes();
        if (security == nullptr) {
            return lastWindowsError();
        }
    }
    FileHandle file;
    std::filesystem::path temporary;
    // Up to 8 names are tried; only a taken name moves on to the next, and any other failure
    // returns at once.
    for (int attempt = 0; attempt < 8 && !file.valid(); ++attempt) {
        temporary = base / temporaryNameFor(fileName);
        // `CREATE_NEW` never opens an existing entry, a link included, and share mode 0 keeps
        // others from opening the file while it is being written.
        const HANDLE handle = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, security,
                                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            file = FileHandle(reinterpret_cast<FileHandle::Native>(handle));
        } else if (::GetLastError() != ERROR_FILE_EXISTS) {
            return lastWindowsError();
        }
    }
    if (!file.valid()) {
        return errorOf(std::errc::file_exists);
    }
    // From here on, every return removes the temporary file, except after the successful rename.
    TemporaryFile cleanup(temporary);
    for (const std::string_view piece : pieces) {
        if (const std::error_code error = writeAll(file, piece)) {
            return error;
        }
    }
    // The bytes reach the disk before any name points at them.
    if (!::FlushFileBuffers(native(file))) {
        return lastWindowsError();
    }
    // Closing can still report an error, which is returned before the target is touched.
    if (const std::error_code error = file.close()) {
        return error;
    }
    // Replacing renames over a link at the name; it does not write through it.
    const std::filesystem::path target = base / pathFromUtf8(fileName);
    if (!::MoveFileExW(temporary.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return lastWindowsError();
    }
    cleanup.release();
    return {};
}

std::error_code readPlainFile(const std::filesystem::path& path, std::string& content,
                              LinkAtName link, std::size_t maxBytes) {
    // Opened as itself when a link is refused: a link is then what kindOf() finds.
    const DWORD reparse = link == LinkAtName::kRefuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
    // Backup semantics let a folder open, so it is refused with EINVAL below rather than with an
    // access error; full sharing never blocks other readers, writers or renamers.
    const HANDLE handle = ::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | reparse, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return lastWindowsError();
    }
    const FileHandle file(reinterpret_cast<FileHandle::Native>(handle));
    const windows::EntryKind kind = windows::kindOf(file);
    if (kind.link) {
        return errorOf(std::errc::too_many_symbolic_link_levels);
    }
    // A handle that is not on disk, such as a pipe or a console, is refused as EINVAL.
    if (kind.folder || ::GetFileType(native(file)) != FILE_TYPE_DISK) {
        return errorOf(std::errc::invalid_argument);
    }
    std::string read;
    std::array<char, 65536> buffer;
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(native(file), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                        nullptr)) {
            return lastWindowsError();
        }
        if (got == 0) {
            break;
        }
        // This cap works the same way as on Linux: the check runs before appending, so no more
        // than `maxBytes` is ever kept.
        if (got > maxBytes - read.size()) {
            return errorOf(std::errc::file_too_large);
        }
        read.append(buffer.data(), got);
    }
    // `content` changes only on success.
    content = std::move(read);
    return {};
}

std::error_code createNewFolder(const std::filesystem::path& path, FileAccess access) {
    windows::OwnerOnlySecurity ownerOnly;
    SECURITY_ATTRIBUTES* security = nullptr;
    if (access == FileAccess::kOwnerOnly) {
        security = ownerOnly.attributes();
        if (security == nullptr) {
            return lastWindowsError();
        }
    }
    // CreateDirectoryW fails on any name that is taken, a link included.
    if (!::CreateDirectoryW(path.c_str(), security)) {
        return lastWindowsError();
    }
    return {};
}

std::error_code moveFolderToNewName(const std::filesystem::path& from,
                                    const std::filesystem::path& to, FileAccess access) {
    // Without MOVEFILE_COPY_ALLOWED a folder never moves to another volume, and without
    // MOVEFILE_REPLACE_EXISTING a taken name is never replaced.
    if (!::MoveFileExW(from.c_str(), to.c_str(), 0)) {
        const DWORD error = ::GetLastError();
        // Only ERROR_NOT_SAME_DEVICE is mapped, to EXDEV; other errors keep their Windows code.
        return error == ERROR_NOT_SAME_DEVICE ? errorOf(std::errc::cross_device_link)
                                              : windowsError(error);
    }
    // `kOwnerOnly` leaves the folder with the access it already had.
    if (access == FileAccess::kOwnerOnly) {
        return {};
    }
    // A moved folder keeps the access it had, inherited entries included. Made to inherit from
    // its new place instead (an empty list of its own, unprotected), it and everything in it
    // take the access of the folder it now stands in.
    ACL empty{};
    // `sizeof empty` is the bare ACL header, which is enough for a list with no entries.
    if (!::InitializeAcl(&empty, sizeof empty, ACL_REVISION)) {
        return lastWindowsError();
    }
    // `SetNamedSecurityInfoW` takes a non-const name, hence the modifiable copy.
    std::wstring name = to.wstring();
    const DWORD set = ::SetNamedSecurityInfoW(
        name.data(), SE_FILE_OBJECT,
        DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
        &empty, nullptr);
    // A failure here leaves the folder already at `to`.
    return set == ERROR_SUCCESS ? std::error_code() : windowsError(set);
}

std::error_code removeEmptyFolder(const std::filesystem::path& path) {
    std::error_code error;
    const FileHandle folder =
        windows::openEntry(path, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING, 0, error);
    if (!folder.valid()) {
        // An absent folder is no error.
        return error == std::errc::no_such_file_or_directory ? std::error_code() : error;
    }
    const windows::EntryKind kind = windows::kindOf(folder);
    // A file or link found at the name is reported as ENOTDIR and left in place.
    if (!kind.folder || kind.link) {
        return errorOf(std::errc::not_a_directory);  // whatever replaced it stays
    }
    // Deleting fails, and the error is returned, while the folder still holds entries.
    return windows::deleteWhenClosed(folder);
}

}  // namespace quorin::platform
