#include <windows.h>

#include "platform/file_lock.h"
#include "platform/utf8_path.h"
#include "platform/windows_error.h"
#include "platform/windows_files.h"

namespace quorin::platform {

FileLock::FileLock(FileHandle folder, FileHandle file, std::string name)
    : folder_(std::move(folder)), file_(std::move(file)), name_(std::move(name)) {}

std::optional<FileLock> FileLock::tryTake(const OwnedFolder& folder, const std::string& name) {
    const std::filesystem::path path = folder.path() / pathFromUtf8(name);
    windows::OwnerOnlySecurity ownerOnly;
    // No sharing: a second open, in this process or another, fails until this one closes, and
    // the system closes it when the process ends. Deleted on close: no lock file stays behind.
    const HANDLE handle =
        ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                      ownerOnly.attributes(), OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE |
                          FILE_FLAG_OPEN_REPARSE_POINT,
                      nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) {
            return std::nullopt;
        }
        throw std::system_error(windowsError(error), "cannot open the lock file " + name);
    }
    FileHandle file(reinterpret_cast<FileHandle::Native>(handle));
    const windows::EntryKind kind = windows::kindOf(file);
    if (kind.link || kind.folder) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "the lock file " + name + " is no plain file");
    }
    return FileLock(FileHandle(), std::move(file), name);
}

// The file was opened to be deleted when closed.
void FileLock::release() {
    file_.close();
}

}  // namespace quorin::platform
