/*
 * Windows side of ExclusiveFile on Win32 calls and the windows_files helpers: createAfresh deletes
 * the entry at the name and makes a new one with CREATE_NEW, openToAppend opens an existing entry
 * for appending and refuses links, folders and files with several names, and write feeds WriteFile
 * in bounded chunks.
 */
#include <windows.h>

#include <algorithm>

#include "platform/exclusive_file.h"
#include "platform/windows_error.h"
#include "platform/windows_files.h"

namespace quorin::platform {

using windows::native;

ExclusiveFile ExclusiveFile::createAfresh(const std::filesystem::path& path,
                                          std::error_code& error) {
    // The name goes first, a link as a link: a new file can then be no other file's name.
    if (!::DeleteFileW(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        // DeleteFileW does not remove a link to a folder, so RemoveDirectoryW removes the link
        // itself. Other failures are not reported here: CREATE_NEW below fails while anything
        // still stands at the name.
        if (const windows::EntryKind kind = windows::kindAt(path); kind.folder && kind.link) {
            ::RemoveDirectoryW(path.c_str());  // a junction or a link to a folder
        }
    }
    // CREATE_NEW refuses an existing name instead of opening it; FILE_SHARE_READ lets others read,
    // but not write, while the file is held.
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = lastWindowsError();
        return {};
    }
    return ExclusiveFile(FileHandle(reinterpret_cast<FileHandle::Native>(handle)));
}

ExclusiveFile ExclusiveFile::openToAppend(const std::filesystem::path& path,
                                          std::error_code& error, std::string& refusal) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA only lets writes extend the file;
    // FILE_READ_ATTRIBUTES permits the inspection below.
    FileHandle file = windows::openEntry(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                         OPEN_EXISTING, 0, error, FILE_SHARE_READ);
    if (!file.valid()) {
        return {};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const windows::EntryKind kind = windows::kindOf(file);
    if (!::GetFileInformationByHandle(native(file), &info)) {
        error = lastWindowsError();
        return {};
    }
    // nNumberOfLinks counts hard links; more than one means another name would see the appended
    // bytes.
    if (kind.link || kind.folder || info.nNumberOfLinks != 1) {
        refusal = kNotPlainFile;
        return {};
    }
    return ExclusiveFile(std::move(file));
}

std::error_code ExclusiveFile::write(const char* data, std::size_t size, std::size_t& written) {
    written = 0;
    while (written < size) {
        // WriteFile takes a DWORD count, so each call writes at most 1 GiB (1u << 30): a 3 GiB
        // buffer needs at least three calls.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - written, 1u << 30));
        DWORD wrote = 0;
        if (!::WriteFile(native(handle_), data + written, chunk, &wrote, nullptr)) {
            return lastWindowsError();
        }
        // A write of zero bytes would otherwise repeat forever, so it is answered as an I/O error.
        if (wrote == 0) {
            return std::make_error_code(std::errc::io_error);
        }
        written += wrote;
    }
    return {};
}

}  // namespace quorin::platform
