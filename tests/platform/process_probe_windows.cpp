// A program the Windows process tests start. It writes what it received to the file named by
// QUORIN_PROBE_REPORT: pairs of NUL-ended UTF-16 texts, a key and a value, in this order:
//   "shell"  each argument as CommandLineToArgvW splits the command line (the program first)
//   "crt"    each argument as the C run-time split it for wmain
//   "stdin", "stdout", "stderr"  "none", "char", "pipe", "other" or "disk:" and the file's path
//   "handle" for the handle number in QUORIN_PROBE_HANDLE: "open:" and its file's path, or "closed"
//   "cwd", "variable" (QUORIN_PROBE_VARIABLE), "errormode", "folder" (programFolder())
// The report is written under another name and renamed, so it is never seen half written.

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/program_folder.h"
#include "tests/platform/windows_test_support.h"

namespace {

using quorin::test::environmentVariable;

std::wstring finalPath(HANDLE handle) {
    std::wstring path(32768, L'\0');
    const DWORD length = ::GetFinalPathNameByHandleW(handle, path.data(),
                                                     static_cast<DWORD>(path.size()), 0);
    if (length == 0 || length >= path.size()) {
        return L"?";
    }
    path.resize(length);
    return path;
}

std::wstring describeStream(DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return L"none";
    }
    switch (::GetFileType(handle)) {
    case FILE_TYPE_DISK:
        return L"disk:" + finalPath(handle);
    case FILE_TYPE_CHAR:
        return L"char";
    case FILE_TYPE_PIPE:
        return L"pipe";
    default:
        return L"other";
    }
}

std::wstring describeHandle() {
    const std::optional<std::wstring> number = environmentVariable(L"QUORIN_PROBE_HANDLE");
    if (!number) {
        return L"unset";
    }
    const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(*number)));
    DWORD flags = 0;
    if (!::GetHandleInformation(handle, &flags) || ::GetFileType(handle) != FILE_TYPE_DISK) {
        return L"closed";
    }
    return L"open:" + finalPath(handle);
}

class Report {
public:
    void add(const std::wstring& key, const std::wstring& value) {
        text_ += key;
        text_.push_back(L'\0');
        text_ += value;
        text_.push_back(L'\0');
    }

    bool writeTo(const std::wstring& path) const {
        const std::wstring partial = path + L".partial";
        bool complete = false;
        {
            const quorin::test::Handle file(::CreateFileW(partial.c_str(), GENERIC_WRITE, 0,
                                                          nullptr, CREATE_ALWAYS,
                                                          FILE_ATTRIBUTE_NORMAL, nullptr));
            DWORD written = 0;
            const auto size = static_cast<DWORD>(text_.size() * sizeof(wchar_t));
            complete = file.valid() &&
                       ::WriteFile(file.get(), text_.data(), size, &written, nullptr) &&
                       written == size;
        }
        return complete && ::MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
    }

private:
    std::wstring text_;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::optional<std::wstring> reportPath = environmentVariable(L"QUORIN_PROBE_REPORT");
    if (!reportPath) {
        return 2;
    }
    Report report;
    int count = 0;
    const std::unique_ptr<wchar_t*, quorin::test::LocalFreeDeleter> shellArguments(
        ::CommandLineToArgvW(::GetCommandLineW(), &count));
    for (int i = 0; shellArguments && i < count; ++i) {
        report.add(L"shell", shellArguments.get()[i]);
    }
    for (int i = 0; i < argc; ++i) {
        report.add(L"crt", argv[i]);
    }
    report.add(L"stdin", describeStream(STD_INPUT_HANDLE));
    report.add(L"stdout", describeStream(STD_OUTPUT_HANDLE));
    report.add(L"stderr", describeStream(STD_ERROR_HANDLE));
    report.add(L"handle", describeHandle());
    std::wstring folder(32768, L'\0');
    folder.resize(::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
    report.add(L"cwd", folder);
    report.add(L"variable",
               environmentVariable(L"QUORIN_PROBE_VARIABLE").value_or(L"(unset)"));
    report.add(L"errormode", std::to_wstring(::GetErrorMode()));
    report.add(L"folder", quorin::platform::programFolder().wstring());
    return report.writeTo(*reportPath) ? 0 : 1;
}
