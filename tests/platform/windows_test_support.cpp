#include "tests/platform/windows_test_support.h"

#include <array>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace quorin::test {
namespace {

// Change notification handles are closed by their own function.
class ChangeNotification {
public:
    explicit ChangeNotification(const std::filesystem::path& folder)
        : handle_(::FindFirstChangeNotificationW(folder.c_str(), FALSE,
                                                 FILE_NOTIFY_CHANGE_FILE_NAME)) {}
    ChangeNotification(const ChangeNotification&) = delete;
    ChangeNotification& operator=(const ChangeNotification&) = delete;
    ~ChangeNotification() {
        if (valid()) {
            ::FindCloseChangeNotification(handle_);
        }
    }

    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

}  // namespace

TempFolder::TempFolder() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::wstring name = L"quorin-test-" + std::to_wstring(::GetCurrentProcessId()) +
                                  L"-" + std::to_wstring(::GetTickCount64()) + L"-" +
                                  std::to_wstring(attempt);
        if (::CreateDirectoryW((base / name).c_str(), nullptr)) {
            path_ = base / name;
            return;
        }
    }
    throw std::runtime_error("cannot make a folder in " + base.string());
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ProcessEnvironment::~ProcessEnvironment() {
    for (const auto& [name, value] : saved_) {
        ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }
}

ProcessEnvironment& ProcessEnvironment::set(const std::wstring& name, const std::wstring& value) {
    remember(name);
    ::SetEnvironmentVariableW(name.c_str(), value.c_str());
    return *this;
}

ProcessEnvironment& ProcessEnvironment::unset(const std::wstring& name) {
    remember(name);
    ::SetEnvironmentVariableW(name.c_str(), nullptr);
    return *this;
}

void ProcessEnvironment::remember(const std::wstring& name) {
    if (saved_.count(name) == 0) {
        saved_[name] = environmentVariable(name);
    }
}

std::optional<std::wstring> environmentVariable(const std::wstring& name) {
    std::wstring value(32768, L'\0');
    const DWORD length =
        ::GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 || length >= value.size()) {
        return std::nullopt;
    }
    value.resize(length);
    return value;
}

bool waitForFile(const std::filesystem::path& file, std::chrono::milliseconds timeout) {
    // Watching starts before the first look, so a file that appears in between still wakes us.
    const ChangeNotification change(file.parent_path());
    if (!change.valid()) {
        throw std::runtime_error("cannot watch " + file.parent_path().string());
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(file)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 ||
            ::WaitForSingleObject(change.get(), static_cast<DWORD>(left.count())) !=
                WAIT_OBJECT_0) {
            return std::filesystem::exists(file);
        }
        ::FindNextChangeNotification(change.get());
    }
    return true;
}

// Shares everything: a file another program has just renamed into place may still be open there
// for the rename, with delete access, for a moment.
std::string readBytes(const std::filesystem::path& file) {
    const Handle handle(::CreateFileW(file.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) {
        throw std::runtime_error("cannot read " + file.string() + ": error " +
                                 std::to_string(::GetLastError()));
    }
    std::string bytes;
    std::array<char, 4096> chunk{};
    DWORD got = 0;
    while (::ReadFile(handle.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got,
                      nullptr) &&
           got > 0) {
        bytes.append(chunk.data(), got);
    }
    return bytes;
}

void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

std::string utf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), length, nullptr, nullptr);
    return result;
}

}  // namespace quorin::test
