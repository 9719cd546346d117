#include "http/machine_id.h"

#include <windows.h>
#include <dpapi.h>

#include <cwchar>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorin::common::cloud {
namespace {

using namespace machine_id_detail;

constexpr const wchar_t* kKeyName = L"QuorinLabs";
constexpr const wchar_t* kValueName = L"cidra";
// The stored text is a few hundred characters; anything longer than this is not ours.
constexpr std::size_t kMaxStoredSize = 8192;
// One view of the registry for 32- and 64-bit builds alike, so both find the same value.
constexpr REGSAM kView = KEY_WOW64_64KEY;

struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

struct LocalFreer {
    void operator()(BYTE* bytes) const { LocalFree(bytes); }
};
using LocalBytes = std::unique_ptr<BYTE, LocalFreer>;

// A store root, "HKEY_CURRENT_USER\Software\...", as a predefined key and the path of our key
// below it.
struct KeyLocation {
    HKEY root;
    std::wstring path;
};

// The predefined key a root's first part names, or null for one we do not keep values under.
HKEY predefinedKey(const std::wstring& name) {
    const std::pair<const wchar_t*, HKEY> keys[] = {
        {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {L"HKLM", HKEY_LOCAL_MACHINE},
        {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {L"HKCU", HKEY_CURRENT_USER},
    };
    for (const auto& [keyName, key] : keys) {
        if (_wcsicmp(name.c_str(), keyName) == 0) {
            return key;
        }
    }
    return nullptr;
}

std::optional<KeyLocation> locationOf(const std::filesystem::path& root) {
    const std::wstring& text = root.native();
    const std::size_t slash = text.find(L'\\');
    KeyLocation location{predefinedKey(text.substr(0, slash)), kKeyName};
    if (location.root == nullptr) {
        return std::nullopt;
    }
    if (slash != std::wstring::npos && slash + 1 < text.size()) {
        location.path = text.substr(slash + 1) + L'\\' + kKeyName;
    }
    return location;
}

std::string utf8Of(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
    return utf8;
}

std::wstring wideOf(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                         nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
    return text;
}

}  // namespace

namespace machine_id_detail {

std::string readStoredText(const std::filesystem::path& root) {
    const std::optional<KeyLocation> location = locationOf(root);
    HKEY opened = nullptr;
    if (!location || RegOpenKeyExW(location->root, location->path.c_str(), 0,
                                   KEY_QUERY_VALUE | kView, &opened) != ERROR_SUCCESS) {
        return {};
    }
    const Key key(opened);
    // Room for the longest text we take and its NUL; a longer value fails with ERROR_MORE_DATA.
    // Only a plain text value is ours: an expandable one is refused, not expanded.
    std::wstring text(kMaxStoredSize + 1, L'\0');
    DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (RegGetValueW(key.get(), nullptr, kValueName, RRF_RT_REG_SZ | RRF_NOEXPAND, nullptr,
                     text.data(), &size) != ERROR_SUCCESS) {
        return {};
    }
    // A text value ends at its first NUL, whatever was written after it.
    text.resize(std::wcslen(text.c_str()));
    return utf8Of(text);
}

// Keys below HKEY_LOCAL_MACHINE\SOFTWARE inherit read access for every user, and those of
// HKEY_CURRENT_USER are the user's own, so `machineWide` asks for nothing more here.
bool storeText(const std::filesystem::path& root, std::string_view text, bool) {
    const std::optional<KeyLocation> location = locationOf(root);
    HKEY created = nullptr;
    if (!location || RegCreateKeyExW(location->root, location->path.c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | kView, nullptr,
                                     &created, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const Key key(created);
    const std::wstring wide = wideOf(text);
    const auto bytes = static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(key.get(), kValueName, 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(wide.c_str()), bytes) == ERROR_SUCCESS;
}

// The machine-wide value is sealed for the computer: it belongs to no user, must not depend on
// the profile of whoever happened to make it, and its stored text is readable by all anyway. The
// per-user value is sealed for its user.
std::string sealedText(std::string_view plain, const MachineIdStore&, bool machineWide) {
    DATA_BLOB input{static_cast<DWORD>(plain.size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB entropy{static_cast<DWORD>(kEntropyText.size()),
                      reinterpret_cast<BYTE*>(const_cast<char*>(kEntropyText.data()))};
    DATA_BLOB output{0, nullptr};
    const DWORD flags =
        CRYPTPROTECT_UI_FORBIDDEN | (machineWide ? CRYPTPROTECT_LOCAL_MACHINE : 0);
    if (!CryptProtectData(&input, L"", &entropy, nullptr, nullptr, flags, &output)) {
        return {};
    }
    const LocalBytes sealed(output.pbData);
    return base64Text({sealed.get(), output.cbData});
}

}  // namespace machine_id_detail

MachineIdStore MachineIdStore::fromEnvironment() {
    MachineIdStore store;
    store.machineRoot = L"HKEY_LOCAL_MACHINE\\SOFTWARE";
    store.userRoot = L"HKEY_CURRENT_USER\\Software";
    return store;
}

}  // namespace quorin::common::cloud
