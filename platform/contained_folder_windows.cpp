#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <random>

#include "platform/contained_folder.h"
#include "platform/relative_path.h"
#include "platform/windows_error.h"
#include "platform/windows_files.h"

namespace quorin::platform {
namespace fs = std::filesystem;
namespace {

using windows::native;

constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
// Others may read and write in the folders, as they may below any folder of the user; only
// renaming or deleting them is kept out while they are held.
constexpr DWORD kFolderSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

std::error_code invalid() {
    return std::make_error_code(std::errc::invalid_argument);
}

// Names Windows takes for a device in any folder, with or without an extension.
bool namesDevice(const std::wstring& name) {
    std::wstring stem = name.substr(0, name.find(L'.'));
    while (!stem.empty() && stem.back() == L' ') {
        stem.pop_back();
    }
    std::transform(stem.begin(), stem.end(), stem.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$",
                                              L"CONOUT$"};
    for (const wchar_t* device : kDevices) {
        if (stem == device) {
            return true;
        }
    }
    return stem.size() == 4 && (stem.starts_with(L"COM") || stem.starts_with(L"LPT")) &&
           stem[3] >= L'0' && stem[3] <= L'9';
}

// A component that Windows would read as a device, a stream of a file ("a:b") or, with its
// trailing dots and blanks dropped, as another name.
bool unsafeComponent(const fs::path& part) {
    const std::wstring& name = part.native();
    return name.find(L':') != std::wstring::npos || name.back() == L'.' || name.back() == L' ' ||
           namesDevice(name);
}

std::vector<fs::path> componentsOf(const fs::path& relative, std::error_code& error) {
    std::vector<fs::path> parts = containedComponents(relative, error);
    if (std::any_of(parts.begin(), parts.end(), unsafeComponent)) {
        error = invalid();
        return {};
    }
    return parts;
}

// Opens, and with `create` makes, the folders of the first `count` parts one at a time, each
// held in `held` so that none can be swapped for a link while the rest is used. The last one's
// path, or empty with `error` set when a component is missing or is no real folder.
fs::path descend(const fs::path& root, const std::vector<fs::path>& parts, std::size_t count,
                 bool create, std::vector<FileHandle>& held, std::error_code& error) {
    fs::path folder = root;
    for (std::size_t i = 0; i < count; ++i) {
        folder /= parts[i];
        if (create && !::CreateDirectoryW(folder.c_str(), nullptr) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS) {
            error = lastWindowsError();
            return {};
        }
        FileHandle next =
            windows::openEntry(folder, kFolderAccess, OPEN_EXISTING, 0, error, kFolderSharing);
        if (!next.valid()) {
            return {};
        }
        const windows::EntryKind kind = windows::kindOf(next);
        if (kind.link) {
            error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
            return {};
        }
        if (!kind.folder) {
            error = std::make_error_code(std::errc::not_a_directory);
            return {};
        }
        held.push_back(std::move(next));
    }
    return folder;
}

// Removes the non-folder standing at `path`, a link as a link.
std::error_code clearEntry(const fs::path& path) {
    std::error_code error;
    const FileHandle entry =
        windows::openEntry(path, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING, 0, error,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (!entry.valid()) {
        return error == std::errc::no_such_file_or_directory ? std::error_code() : error;
    }
    const windows::EntryKind kind = windows::kindOf(entry);
    if (kind.folder && !kind.link) {
        return std::make_error_code(std::errc::is_a_directory);
    }
    return windows::deleteWhenClosed(entry);
}

// Makes the missing parent folders of `relative` (held in `held`) and removes the non-folder
// standing at its last component: truncating in place would write through a hard link into a
// file elsewhere, a new file cannot. The path the file is to get. Throws filesystem_error.
fs::path clearedTarget(const fs::path& root, const fs::path& relative,
                       std::vector<FileHandle>& held) {
    const auto failure = [&](const char* operation, std::error_code error) {
        return fs::filesystem_error(operation, root / relative, error);
    };
    std::error_code error;
    const auto parts = componentsOf(relative, error);
    if (!error && parts.empty()) {
        error = std::make_error_code(std::errc::is_a_directory);
    }
    if (error) {
        throw failure("create file", error);
    }
    const fs::path folder = descend(root, parts, parts.size() - 1, true, held, error);
    if (folder.empty()) {
        throw failure("create folders", error);
    }
    const fs::path target = folder / parts.back();
    if (const std::error_code cleared = clearEntry(target)) {
        throw failure("replace file", cleared);
    }
    return target;
}

FileHandle adopt(HANDLE handle) {
    return FileHandle(handle == INVALID_HANDLE_VALUE ? FileHandle::kNone
                                                     : reinterpret_cast<FileHandle::Native>(handle));
}

std::error_code markForDeletion(const FileHandle& file, bool remove) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    if (!::SetFileInformationByHandle(native(file), FileDispositionInfo, &disposition,
                                      sizeof disposition)) {
        return lastWindowsError();
    }
    return {};
}

std::error_code renameOpenFile(const FileHandle& file, const fs::path& target) {
    const std::wstring& name = target.native();
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = FALSE;  // anything that appeared at the name meanwhile stays
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), info->FileName);
    if (!::SetFileInformationByHandle(native(file), FileRenameInfo, info,
                                      static_cast<DWORD>(buffer.size()))) {
        return lastWindowsError();
    }
    return {};
}

}  // namespace

OutputFile::OutputFile(FileHandle handle, fs::path path)
    : handle_(std::move(handle)), path_(std::move(path)) {}

void OutputFile::write(const char* data, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(native(handle_), data, chunk, &written, nullptr) || written == 0) {
            throw fs::filesystem_error("write", path_, lastWindowsError());
        }
        data += written;
        size -= written;
    }
}

void OutputFile::close() {
    if (const std::error_code error = handle_.close()) {
        throw fs::filesystem_error("close", path_, error);
    }
}

ContainedFolder::ContainedFolder(const fs::path& root) : root_(root) {
    const HANDLE handle =
        ::CreateFileW(root.c_str(), kFolderAccess, kFolderSharing, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    rootHandle_ = adopt(handle);
    if (!rootHandle_.valid()) {
        throw fs::filesystem_error("open folder", root_, lastWindowsError());
    }
    if (!windows::kindOf(rootHandle_).folder) {
        throw fs::filesystem_error("open folder", root_,
                                   std::make_error_code(std::errc::not_a_directory));
    }
}

fs::filesystem_error ContainedFolder::failure(const char* operation, const fs::path& relative,
                                              std::error_code error) const {
    return fs::filesystem_error(operation, root_ / relative, error);
}

void ContainedFolder::createFolders(const fs::path& relative) const {
    std::error_code error;
    const auto parts = componentsOf(relative, error);
    std::vector<FileHandle> held;
    if (error || descend(root_, parts, parts.size(), true, held, error).empty()) {
        throw failure("create folders", relative, error);
    }
}

bool ContainedFolder::isOccupied(const fs::path& relative) const {
    std::error_code error;
    const auto parts = componentsOf(relative, error);
    if (error) {
        throw failure("look up", relative, error);
    }
    if (parts.empty()) {
        return true;  // the root itself
    }
    std::vector<FileHandle> held;
    const fs::path folder = descend(root_, parts, parts.size() - 1, false, held, error);
    if (folder.empty()) {
        return error != std::errc::no_such_file_or_directory;
    }
    if (windows::kindAt(folder / parts.back()).exists) {
        return true;
    }
    const DWORD why = ::GetLastError();
    return why != ERROR_FILE_NOT_FOUND && why != ERROR_PATH_NOT_FOUND;
}

OutputFile ContainedFolder::replaceFile(const fs::path& relative, bool) const {
    std::vector<FileHandle> held;
    const fs::path target = clearedTarget(root_, relative, held);
    // CREATE_NEW: should anything appear at the name meanwhile, fail rather than open it.
    FileHandle file = adopt(::CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        throw failure("create file", relative, lastWindowsError());
    }
    return OutputFile(std::move(file), root_ / relative);
}

OutputFile ContainedFolder::createUnnamedFile(const fs::path& relative, bool) const {
    // Windows has no file without a name: a hidden one in the root stands for it, marked for
    // deletion until nameFile() names it, so it goes when closed unnamed or when the process ends.
    std::random_device random;
    wchar_t name[40];
    std::swprintf(name, 40, L".quorin-unnamed-%08x%08x", random(), random());
    const fs::path path = root_ / name;
    FileHandle file = adopt(::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                          nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
                                          nullptr));
    if (!file.valid()) {
        throw failure("create file", relative, lastWindowsError());
    }
    if (const std::error_code error = markForDeletion(file, true)) {
        throw failure("create file", relative, error);
    }
    return OutputFile(std::move(file), root_ / relative);
}

void ContainedFolder::nameFile(const fs::path& relative, const OutputFile& file) const {
    std::vector<FileHandle> held;
    const fs::path target = clearedTarget(root_, relative, held);
    if (const std::error_code kept = markForDeletion(file.handle_, false)) {
        throw failure("create file", relative, kept);
    }
    if (const std::error_code renamed = renameOpenFile(file.handle_, target)) {
        markForDeletion(file.handle_, true);
        throw failure("create file", relative, renamed);
    }
    ::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
}

bool ContainedFolder::setLastWriteTime(const fs::path& relative, std::tm localTime) const {
    std::error_code error;
    const auto parts = componentsOf(relative, error);
    if (error || parts.empty()) {
        return false;
    }
    std::vector<FileHandle> held;
    const fs::path folder = descend(root_, parts, parts.size() - 1, false, held, error);
    if (folder.empty()) {
        return false;
    }
    const FileHandle file = windows::openEntry(folder / parts.back(), FILE_WRITE_ATTRIBUTES,
                                               OPEN_EXISTING, 0, error,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!file.valid()) {
        return false;
    }
    const windows::EntryKind kind = windows::kindOf(file);
    if (kind.folder || kind.link) {
        return false;
    }
    localTime.tm_isdst = -1;
    const std::time_t utc = std::mktime(&localTime);
    if (utc == static_cast<std::time_t>(-1)) {
        return false;  // the C library of Windows has no second before 1970
    }
    // 100 ns steps since 1601.
    const auto ticks = (static_cast<std::uint64_t>(utc) + 11644473600ULL) * 10000000ULL;
    FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    return ::SetFileTime(native(file), nullptr, nullptr, &written) != FALSE;
}

}  // namespace quorin::platform
