#pragma once

// What the Windows platform tests need around them: a folder of their own, owned handles, the
// process's environment changed for a while, and waiting for a file that another program writes.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace quorin::test {

// Owns a kernel handle; both of Windows' "no handle" values count as empty.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) {
            ::CloseHandle(handle_);
        }
    }

    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
};

// For what Windows allocates with LocalAlloc and hands over, such as CommandLineToArgvW's array.
struct LocalFreeDeleter {
    template <typename T>
    void operator()(T* pointer) const {
        ::LocalFree(pointer);
    }
};

// A fresh folder under the user's temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::wstring& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets or removes variables of the process's environment, which started programs inherit, for
// the lifetime of the object; then puts back what was there.
class ProcessEnvironment {
public:
    ProcessEnvironment() = default;
    ProcessEnvironment(const ProcessEnvironment&) = delete;
    ProcessEnvironment& operator=(const ProcessEnvironment&) = delete;
    ~ProcessEnvironment();

    ProcessEnvironment& set(const std::wstring& name, const std::wstring& value);
    ProcessEnvironment& unset(const std::wstring& name);

private:
    void remember(const std::wstring& name);
    std::map<std::wstring, std::optional<std::wstring>> saved_;
};

std::optional<std::wstring> environmentVariable(const std::wstring& name);

// Waits until `file` exists, woken by the file system's change notifications for its folder;
// false when it does not appear within `timeout`.
bool waitForFile(const std::filesystem::path& file,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

std::string readBytes(const std::filesystem::path& file);
void writeBytes(const std::filesystem::path& file, const std::string& bytes);

// UTF-8 for the narrow strings the platform functions take on Windows.
std::string utf8(const std::wstring& text);

}  // namespace quorin::test
