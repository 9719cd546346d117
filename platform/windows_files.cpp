#include "platform/windows_files.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>

#include "platform/windows_error.h"

namespace quorin::platform::windows {
namespace {

struct LocalFreer {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

// The SID of the user this process runs as, in a buffer of its own.
std::unique_ptr<char[]> currentUserSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return nullptr;
    }
    const FileHandle owned(reinterpret_cast<FileHandle::Native>(token));
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto buffer = std::make_unique<char[]>(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
        return nullptr;
    }
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid;
    const DWORD length = ::GetLengthSid(sid);
    auto copy = std::make_unique<char[]>(length);
    ::CopySid(length, copy.get(), sid);
    return copy;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
    return ::IsWellKnownSid(sid, type) != FALSE;
}

// SIDs that may write in the user's own folders: the user, the system and the administrators.
bool mayWrite(PSID sid, PSID user) {
    return (user != nullptr && ::EqualSid(sid, user)) || isWellKnown(sid, WinLocalSystemSid) ||
           isWellKnown(sid, WinBuiltinAdministratorsSid) || isWellKnown(sid, WinCreatorOwnerSid) ||
           isWellKnown(sid, WinCreatorOwnerRightsSid);
}

constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | WRITE_DAC |
                               WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;

}  // namespace

FileHandle openEntry(const std::filesystem::path& path, DWORD access, DWORD disposition,
                     DWORD flags, std::error_code& error, DWORD share) {
    const HANDLE handle = ::CreateFileW(
        path.c_str(), access, share, nullptr, disposition,
        flags | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = lastWindowsError();
        return {};
    }
    return FileHandle(reinterpret_cast<FileHandle::Native>(handle));
}

EntryKind kindOf(const FileHandle& handle) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(native(handle), FileAttributeTagInfo, &info,
                                        sizeof info)) {
        return {};
    }
    return {true, (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
            (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
}

EntryKind kindAt(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return {};
    }
    return {true, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
}

std::error_code deleteWhenClosed(const FileHandle& handle) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(native(handle), FileDispositionInfo, &disposition,
                                      sizeof disposition)) {
        return lastWindowsError();
    }
    return {};
}

std::string foreignAccess(const FileHandle& handle) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(native(handle), SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                          &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return "its owner and access cannot be read";
    }
    const std::unique_ptr<void, LocalFreer> freeDescriptor(descriptor);
    const std::unique_ptr<char[]> user = currentUserSid();
    if (user == nullptr || owner == nullptr ||
        !(::EqualSid(owner, user.get()) || isWellKnown(owner, WinBuiltinAdministratorsSid))) {
        return "it belongs to another user";
    }
    if (dacl == nullptr) {
        return "everyone can write in it (it has no access list)";
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry)) {
            return "its access list cannot be read";
        }
        const auto* header = static_cast<ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
            continue;
        }
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if ((allowed->Mask & kWriteRights) != 0 && !mayWrite(sid, user.get())) {
            return "other users can write in it";
        }
    }
    return {};
}

OwnerOnlySecurity::OwnerOnlySecurity() {
    const std::unique_ptr<char[]> user = currentUserSid();
    wchar_t* sidText = nullptr;
    if (user == nullptr || !::ConvertSidToStringSidW(user.get(), &sidText)) {
        return;
    }
    // Protected: nothing is inherited from the folder above; OICI: what is made inside inherits.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sidText) + L")";
    ::LocalFree(sidText);
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor_, nullptr)) {
        descriptor_ = nullptr;
        return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
    if (descriptor_ != nullptr) {
        ::LocalFree(descriptor_);
    }
}

}  // namespace quorin::platform::windows
