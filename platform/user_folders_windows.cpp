#include "platform/user_folders.h"

#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <memory>

namespace quorin::platform {
namespace {

struct CoTaskMemDeleter {
    void operator()(wchar_t* text) const { ::CoTaskMemFree(text); }
};
using ShellText = std::unique_ptr<wchar_t, CoTaskMemDeleter>;

// The path is returned whether or not the folder exists yet, as on Linux: callers create what
// they need, and a missing desktop is no reason to have no place for one.
std::filesystem::path knownFolder(const KNOWNFOLDERID& id) {
    PWSTR raw = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &raw);
    // The buffer is the caller's to free even when the call fails.
    const ShellText path(raw);
    if (FAILED(result) || !path) {
        return {};
    }
    return std::filesystem::path(path.get());
}

}  // namespace

std::filesystem::path homeFolder() {
    return knownFolder(FOLDERID_Profile);
}

std::filesystem::path localAppDataFolder() {
    return knownFolder(FOLDERID_LocalAppData);
}

std::filesystem::path userStateFolder() {
    return knownFolder(FOLDERID_LocalAppData);
}

std::filesystem::path desktopFolder() {
    return knownFolder(FOLDERID_Desktop);
}

}  // namespace quorin::platform
