#include "platform/process.h"

#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quorin::platform {
namespace {

// Owns a kernel handle; both of Windows' "no handle" values count as empty.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { close(); }

    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

private:
    void close() {
        if (valid()) {
            ::CloseHandle(handle_);
        }
        handle_ = nullptr;
    }
    HANDLE handle_ = nullptr;
};

// A Windows error, or nothing for success.
using Failure = std::optional<DWORD>;

// Strict: a program started with an argument that is not what the caller wrote would be worse
// than one not started at all.
std::optional<std::wstring> wideFromUtf8(std::string_view text) {
    if (text.empty()) {
        return std::wstring();
    }
    const int size = static_cast<int>(text.size());
    const int length =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
    return wide;
}

std::optional<std::wstring> environmentValue(const wchar_t* name) {
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD length =
            ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            return std::nullopt;
        }
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length);  // the size needed, NUL included
    }
}

// Only the folders of PATH: CreateProcess's own search would look in the program's and the
// working folder first, where a downloaded file of the same name may lie.
std::optional<std::wstring> searchOnPath(const std::wstring& name) {
    const std::optional<std::wstring> path = environmentValue(L"PATH");
    if (!path || path->empty()) {
        return std::nullopt;
    }
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::SearchPathW(path->c_str(), name.c_str(), L".exe",
                                           static_cast<DWORD>(found.size()), found.data(), nullptr);
        if (length == 0) {
            return std::nullopt;
        }
        if (length < found.size()) {
            found.resize(length);
            return found;
        }
        found.resize(length);
    }
}

// Windows ignores dots and blanks at the end of a file name, so "setup.bat." is a batch file too.
bool isBatchFile(const std::wstring& program) {
    std::wstring name = program.substr(0, program.find_last_not_of(L". ") + 1);
    std::transform(name.begin(), name.end(), name.begin(), [](wchar_t c) {
        return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    });
    const auto endsWith = [&name](std::wstring_view suffix) {
        return name.size() >= suffix.size() &&
               std::wstring_view(name).substr(name.size() - suffix.size()) == suffix;
    };
    return endsWith(L".bat") || endsWith(L".cmd");
}

// The file CreateProcess is to run, never left to its own search.
std::pair<std::wstring, Failure> programToRun(const std::wstring& argv0, bool searchPath) {
    if (argv0.empty()) {
        return {{}, ERROR_FILE_NOT_FOUND};
    }
    if (argv0.find(L'"') != std::wstring::npos) {
        // No Windows file name holds a quote, and the command line could not carry one.
        return {{}, ERROR_INVALID_NAME};
    }
    std::wstring program = argv0;
    if (searchPath && argv0.find_first_of(L"/\\") == std::wstring::npos) {
        std::optional<std::wstring> found = searchOnPath(argv0);
        if (!found) {
            return {{}, ERROR_FILE_NOT_FOUND};
        }
        program = std::move(*found);
    }
    if (isBatchFile(program)) {
        return {{}, ERROR_BAD_EXE_FORMAT};
    }
    return {std::move(program), std::nullopt};
}

// Inheritable copies of what the program gets as standard input, output and error: the caller's
// own, or NUL. A stream the caller does not have stays empty.
class StandardStreams {
public:
    Failure open(bool discard) { return discard ? openNul() : copyOwn(); }

    HANDLE input() const { return streams_[0]; }
    HANDLE output() const { return streams_[1]; }
    HANDLE error() const { return streams_[2]; }
    // Each handle once.
    std::vector<HANDLE> handles() const {
        std::vector<HANDLE> list;
        for (const UniqueHandle& handle : owned_) {
            list.push_back(handle.get());
        }
        return list;
    }

private:
    Failure openNul() {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                       OPEN_EXISTING, 0, nullptr));
        if (!nul.valid()) {
            return ::GetLastError();
        }
        streams_.fill(nul.get());
        owned_.push_back(std::move(nul));
        return std::nullopt;
    }

    // The caller's own handles stay uninheritable: another CreateProcess elsewhere in the program
    // must not hand them on.
    Failure copyOwn() {
        const std::array<DWORD, 3> which{STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        for (std::size_t i = 0; i < which.size(); ++i) {
            const HANDLE own = ::GetStdHandle(which[i]);
            HANDLE copy = nullptr;
            if (own != nullptr && own != INVALID_HANDLE_VALUE &&
                ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0,
                                  TRUE, DUPLICATE_SAME_ACCESS)) {
                streams_[i] = copy;
                owned_.emplace_back(copy);
            }
        }
        return std::nullopt;
    }

    std::array<HANDLE, 3> streams_{};
    std::vector<UniqueHandle> owned_;
};

// Names the only handles the program inherits: without such a list, every inheritable handle of
// the caller would go along, whoever made it inheritable.
class InheritedHandles {
public:
    InheritedHandles() = default;
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    ~InheritedHandles() {
        if (ready_) {
            ::DeleteProcThreadAttributeList(list());
        }
    }

    Failure set(std::vector<HANDLE> handles) {
        handles_ = std::move(handles);
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
            return ::GetLastError();
        }
        ready_ = true;
        if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         handles_.data(), handles_.size() * sizeof(HANDLE),
                                         nullptr, nullptr)) {
            return ::GetLastError();
        }
        return std::nullopt;
    }

    LPPROC_THREAD_ATTRIBUTE_LIST list() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }

private:
    std::vector<HANDLE> handles_;  // read by CreateProcess, so kept as long as the list
    std::vector<unsigned char> storage_;
    bool ready_ = false;
};

Failure createProcess(const std::wstring& program, std::wstring commandLine,
                      const StartOptions& options) {
    StandardStreams streams;
    if (const Failure failure = streams.open(options.discardStreams)) {
        return failure;
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup.StartupInfo;
    // A group of its own keeps the caller's Ctrl+C away from the program; the default error
    // mode undoes whatever the caller chose for its own faults.
    DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_DEFAULT_ERROR_MODE;
    if (options.discardStreams) {
        flags |= DETACHED_PROCESS;  // nothing to show in a console, so no console either
    }
    InheritedHandles inherited;
    const std::vector<HANDLE> handles = streams.handles();
    if (!handles.empty()) {
        if (const Failure failure = inherited.set(handles)) {
            return failure;
        }
        startup.lpAttributeList = inherited.list();
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = streams.input();
        startup.StartupInfo.hStdOutput = streams.output();
        startup.StartupInfo.hStdError = streams.error();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION started{};
    // Naming the program keeps CreateProcess from searching for it and from guessing where a
    // path with blanks ends; the command line may be changed in place, hence the copy.
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
                          handles.empty() ? FALSE : TRUE, flags, nullptr, nullptr,
                          &startup.StartupInfo, &started)) {
        return ::GetLastError();
    }
    // Nothing to reap on Windows: the program lives on once these are closed.
    const UniqueHandle process(started.hProcess);
    const UniqueHandle thread(started.hThread);
    return std::nullopt;
}

Failure start(const std::vector<std::string>& argv, const StartOptions& options) {
    if (argv.empty()) {
        return ERROR_FILE_NOT_FOUND;
    }
    std::vector<std::wstring> wideArgv;
    wideArgv.reserve(argv.size());
    for (const std::string& argument : argv) {
        std::optional<std::wstring> wide = wideFromUtf8(argument);
        if (!wide) {
            return ERROR_NO_UNICODE_TRANSLATION;
        }
        wideArgv.push_back(std::move(*wide));
    }
    auto [program, failure] = programToRun(wideArgv.front(), options.searchPath);
    if (failure) {
        return failure;
    }
    return createProcess(program, joinCommandLine(wideArgv), options);
}

// ShellExecute may hand the work to COM objects and wants the thread in a single-threaded
// apartment; a thread already in another one is left as it is.
class ComScope {
public:
    ComScope()
        : initialized_(SUCCEEDED(
              ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    ~ComScope() {
        if (initialized_) {
            ::CoUninitialize();
        }
    }

private:
    bool initialized_;
};

void shellOpen(const std::wstring& target) {
    const ComScope com;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Done before returning, since the caller may exit right after; failures show no message box.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    ::ShellExecuteExW(&info);
}

}  // namespace

bool startDetached(const std::vector<std::string>& argv, const StartOptions& options,
                   std::error_code* why) {
    const Failure failure = start(argv, options);
    if (failure && why != nullptr) {
        *why = std::error_code(static_cast<int>(*failure), std::system_category());
    }
    return !failure;
}

void openFolder(const std::filesystem::path& folder) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) {
        shellOpen(folder.wstring());
    }
}

void openAddress(const std::string& address) {
    if (!isWebAddress(address)) {
        return;
    }
    if (const std::optional<std::wstring> wide = wideFromUtf8(address)) {
        shellOpen(*wide);
    }
}

}  // namespace quorin::platform
