#include "http/root_certificates_folder.h"

#include <windows.h>
#include <aclapi.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "http/root_certificates.h"
#include "platform/plain_files.h"
#include "platform/utf8_path.h"
#include "support/logging.h"
#include "support/storage_error.h"

namespace quorin::common::cloud {
namespace {

namespace fs = std::filesystem;

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

UniqueHandle owned(HANDLE handle) {
    return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

struct LocalFreeDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

std::string systemMessage(DWORD error) {
    return std::system_category().message(static_cast<int>(error));
}

// A folder that cannot hold the bundle; the text says what failed, where and why.
struct UnusableFolder {
    std::string reason;
};

[[noreturn]] void refuse(const std::string& why, const fs::path& path, DWORD error) {
    throw UnusableFolder{why + " " + platform::utf8Of(path) + ": " + systemMessage(error)};
}

// The user this process runs as.
class CurrentUser {
public:
    CurrentUser() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            refuse("cannot read the user of", "this process", ::GetLastError());
        }
        const UniqueHandle ownedToken(token);
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        buffer_.resize(size);
        if (!::GetTokenInformation(token, TokenUser, buffer_.data(), size, &size)) {
            refuse("cannot read the user of", "this process", ::GetLastError());
        }
    }

    PSID sid() const { return reinterpret_cast<const TOKEN_USER*>(buffer_.data())->User.Sid; }

private:
    std::vector<unsigned char> buffer_;
};

// Who may hold rights in the private folder besides the user: the system itself and the
// administrators, who can take over any file anyway, so an entry for them opens nothing.
class TrustedAccounts {
public:
    explicit TrustedAccounts(PSID user) : user_(user) {
        DWORD size = sizeof system_;
        const bool made = ::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &size);
        size = sizeof administrators_;
        if (!made || !::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators_,
                                           &size)) {
            refuse("cannot describe the accounts of", "the system", ::GetLastError());
        }
    }

    PSID user() const { return user_; }
    bool trusted(PSID account) const {
        return ::EqualSid(account, user_) || ::EqualSid(account, const_cast<BYTE*>(system_)) ||
               ::EqualSid(account, const_cast<BYTE*>(administrators_));
    }

private:
    PSID user_;
    BYTE system_[SECURITY_MAX_SID_SIZE]{};
    BYTE administrators_[SECURITY_MAX_SID_SIZE]{};
};

// A security descriptor that makes the user owner, gives them full control of the folder and of
// everything made in it, and nobody else anything; the parent folder's entries are not
// inherited, so a temporary folder that others may read passes none of that on.
class PrivateSecurity {
public:
    explicit PrivateSecurity(PSID user)
        : acl_(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user)) {
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
        if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
            !::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                     FILE_ALL_ACCESS, user) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorOwner(&descriptor_, user, FALSE) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            refuse("cannot describe the access to", "the private folder", ::GetLastError());
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;

    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// Rights that let their holder change what is in a folder or who may.
constexpr ACCESS_MASK kChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                        FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE |
                                        WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The folder at `path` itself, never what a reparse point there leads to, opened so that nobody
// can remove or rename it while the handle is open; null when it cannot be opened.
UniqueHandle openFolder(const fs::path& path) {
    return owned(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Why someone other than the user may have put something into the open folder; null when nobody
// can have. Inherit-only entries count too: they would pass their rights on to the bundle.
const char* unsafeFolder(HANDLE folder, const TrustedAccounts& accounts) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(folder, &information)) {
        return "cannot be inspected";
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return "is a link";
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return "is not a folder";
    }
    PSID owner = nullptr;
    ACL* dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(folder, SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                          &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return "cannot be inspected";
    }
    const std::unique_ptr<void, LocalFreeDeleter> ownedDescriptor(descriptor);
    if (owner == nullptr || !::EqualSid(owner, accounts.user())) {
        return "belongs to another user";
    }
    if (dacl == nullptr) {
        return "is open to everyone";
    }
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        if (!::GetAce(dacl, index, &entry)) {
            return "cannot be inspected";
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
            continue;
        }
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            return "has access rules of a kind not checked here";
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & kChangingRights) != 0 && !accounts.trusted(&allowed->SidStart)) {
            return "is open to other users";
        }
    }
    return nullptr;
}

// Identifies a folder for as long as it exists, whatever its name.
struct FolderIdentity {
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;

    bool operator==(const FolderIdentity&) const = default;
};

std::optional<FolderIdentity> identityOf(HANDLE folder) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(folder, &information)) {
        return std::nullopt;
    }
    return FolderIdentity{information.dwVolumeSerialNumber, information.nFileIndexHigh,
                          information.nFileIndexLow};
}

// A private folder in use: its path, and a handle that pins it for as long as it is held.
struct OpenFolder {
    fs::path path;
    UniqueHandle handle;
};

std::wstring randomSuffix() {
    static std::mutex mutex;
    static std::random_device device;
    const std::lock_guard lock(mutex);
    constexpr wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring suffix;
    for (int i = 0; i < 8; ++i) {
        suffix += kDigits[device() % 16];
    }
    return suffix;
}

// The folders this process made because the shared name could not be used, by the temporary
// folder they are in; removed at the latest by static destruction.
class ProcessFolders {
public:
    struct Made {
        fs::path path;
        FolderIdentity identity;
    };

    ProcessFolders() = default;
    ProcessFolders(const ProcessFolders&) = delete;
    ProcessFolders& operator=(const ProcessFolders&) = delete;
    ~ProcessFolders() { removeAll(); }

    void removeAll() {
        const std::lock_guard lock(mutex);
        for (const auto& [temp, made] : byTemp) {
            // Only the folder made here: whatever may have taken its name stays.
            bool same = false;
            if (const UniqueHandle folder = openFolder(made.path)) {
                same = identityOf(folder.get()) == made.identity;
            }
            if (same) {
                std::error_code ignored;
                fs::remove_all(made.path, ignored);
            }
        }
        byTemp.clear();
    }

    std::mutex mutex;
    std::map<fs::path, Made> byTemp;
};

ProcessFolders processFolders;

constexpr wchar_t kFolderName[] = L"quorin";

// The folder at `path`, made with `security` when nothing is there, when it is safe.
std::optional<OpenFolder> openSafeFolder(const fs::path& path, PrivateSecurity& security,
                                         const TrustedAccounts& accounts, std::string& why) {
    if (!::CreateDirectoryW(path.c_str(), security.attributes()) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
        const DWORD error = ::GetLastError();
        why = "cannot be made: " + systemMessage(error);
        return std::nullopt;
    }
    UniqueHandle folder = openFolder(path);
    if (!folder) {
        why = "cannot be opened: " + systemMessage(::GetLastError());
        return std::nullopt;
    }
    if (const char* unsafe = unsafeFolder(folder.get(), accounts)) {
        why = unsafe;
        return std::nullopt;
    }
    return OpenFolder{path, std::move(folder)};
}

// A folder of this process's own in `temp`: the one made before when it is still that very
// folder and still safe, else a new one under a name nobody can have guessed.
OpenFolder openProcessFolder(const fs::path& temp, PrivateSecurity& security,
                             const TrustedAccounts& accounts) {
    const std::lock_guard lock(processFolders.mutex);
    if (const auto found = processFolders.byTemp.find(temp);
        found != processFolders.byTemp.end()) {
        if (UniqueHandle folder = openFolder(found->second.path);
            folder && identityOf(folder.get()) == found->second.identity &&
            unsafeFolder(folder.get(), accounts) == nullptr) {
            return OpenFolder{found->second.path, std::move(folder)};
        }
        LOG_AT(WARNING) << "Root-certificate bundle: the private folder "
                        << platform::utf8Of(found->second.path)
                        << " is gone or was changed; making another";
        processFolders.byTemp.erase(found);
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path path = temp / (std::wstring(kFolderName) + L"-" + randomSuffix());
        if (!::CreateDirectoryW(path.c_str(), security.attributes())) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_ALREADY_EXISTS) {
                continue;
            }
            refuse("cannot make the private folder", path, error);
        }
        UniqueHandle folder = openFolder(path);
        if (!folder) {
            refuse("cannot open the private folder", path, ::GetLastError());
        }
        const std::optional<FolderIdentity> identity = identityOf(folder.get());
        if (const char* unsafe = unsafeFolder(folder.get(), accounts); unsafe || !identity) {
            folder.reset();
            ::RemoveDirectoryW(path.c_str());
            throw UnusableFolder{"the private folder " + platform::utf8Of(path) + " " +
                                 (unsafe ? unsafe : "cannot be inspected")};
        }
        processFolders.byTemp[temp] = {path, *identity};
        return OpenFolder{path, std::move(folder)};
    }
    refuse("cannot make the private folder", temp, ERROR_ALREADY_EXISTS);
}

fs::path systemTempFolder() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH) {
        refuse("cannot find", "the temporary folder", ::GetLastError());
    }
    return fs::path(std::wstring(buffer, length));
}

// The user's temporary folder is theirs alone, so the folder there keeps one name and later runs
// reuse it; only where that name is taken by something unsafe (a temporary folder shared with
// others) does the process make one of its own.
OpenFolder openPrivateFolder(const fs::path& tempFolder) {
    const fs::path temp = tempFolder.empty() ? systemTempFolder() : tempFolder;
    const DWORD attributes = ::GetFileAttributesW(temp.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        refuse("cannot open the temporary folder", temp, ::GetLastError());
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        refuse("cannot open the temporary folder", temp, ERROR_DIRECTORY);
    }
    const CurrentUser user;
    const TrustedAccounts accounts(user.sid());
    PrivateSecurity security(user.sid());
    const fs::path shared = temp / kFolderName;
    std::string why;
    if (std::optional<OpenFolder> folder = openSafeFolder(shared, security, accounts, why)) {
        return std::move(*folder);
    }
    LOG_AT(DEBUG1) << "Root-certificate bundle: " << platform::utf8Of(shared) << " " << why
                   << "; using a folder of this process";
    return openProcessFolder(temp, security, accounts);
}

}  // namespace

namespace root_certificates_detail {

std::string placeBundle(const fs::path& tempFolder, const std::string& fileName,
                        std::span<const std::string_view> texts) {
    OpenFolder folder;
    try {
        folder = openPrivateFolder(tempFolder);
    } catch (const UnusableFolder& problem) {
        throw StorageError("Cannot make a private folder for the root certificates: " +
                           problem.reason);
    }
    const fs::path path = folder.path / platform::pathFromUtf8(fileName);
    // Only this user can have put anything at that name, so it is used as it is.
    if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const std::error_code error =
            platform::replaceFileIn(folder.path, fileName, texts, platform::FileAccess::kEveryoneReads);
        // Another process of this user may have put the same bundle there meanwhile (the name
        // says the content) and hold it open.
        if (error && ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            LOG_AT(ERROR) << "Cannot write the root-certificate bundle " << platform::utf8Of(path)
                          << ": " << error.message();
        }
    }
    return platform::utf8Of(path);
}

}  // namespace root_certificates_detail

void removeProcessBundleFolders() {
    processFolders.removeAll();
}

}  // namespace quorin::common::cloud
