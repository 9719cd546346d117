/*
 * Tests process starting on Windows: joinCommandLine is checked by splitting its output back with
 * CommandLineToArgvW, and startDetached by starting copies of a probe program that stands beside
 * this test and writes what it received to a report file. runProbe points the probe at the report
 * through an environment variable, waits for the file and parses its NUL-ended UTF-16 key and
 * value pairs into a map from key to values. Small classes change process-wide state, the standard
 * output and error handles or the error mode, for their lifetime and put it back in their
 * destructors, so a probe started inside their scope sees the change.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"
#include "platform/program_folder.h"
#include "tests/platform/windows_test_support.h"

namespace quorin::platform {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::utf8;

// Arguments that each break a naive way of quoting.
const std::vector<std::wstring> kAwkwardArguments{
    L"plain",          L"two words",     L"",          L"tab\there",       L"new\nline",
    L"\"quoted\"",     L"a\"b",          L"\\",        L"back\\slash",     L"trailing\\",
    L"blank then\\",   L"two\\\\",       L"\\\"",      L"\\\\\"",          L"a\\\\\"b c",
    L"semi;colon & | %PATH% ^ > <",      L"caf\u00e9 \u65e5\u672c \U0001F600",
    L"\"",             L"\"\"",          L" ",         L"end \"",
};

// Splits as Windows' shell does; a failed split gives an empty list, which matches no argv the
// tests build.
std::vector<std::wstring> shellSplit(const std::wstring& commandLine) {
    int count = 0;
    const std::unique_ptr<wchar_t*, test::LocalFreeDeleter> arguments(
        ::CommandLineToArgvW(commandLine.c_str(), &count));
    if (!arguments) {
        return {};
    }
    return std::vector<std::wstring>(arguments.get(), arguments.get() + count);
}

// Each awkward argument sits between a program and a plain argument, so a quote or trailing
// backslash that leaks into a neighbour shows as a wrong count or a changed after. The programs
// cover a blank in the path, a trailing backslash and a relative path.
TEST(JoinCommandLine, TheShellSplitsItBackIntoArgv) {
    const std::vector<std::wstring> programs{L"C:\\setup.exe", L"C:\\Program Files\\a b\\setup.exe",
                                             L"C:\\dir\\", L"relative\\p.exe"};
    for (const std::wstring& program : programs) {
        for (const std::wstring& argument : kAwkwardArguments) {
            const std::vector<std::wstring> argv{program, argument, L"after"};
            EXPECT_EQ(shellSplit(joinCommandLine(argv)), argv) << utf8(joinCommandLine(argv));
        }
    }
}

// What the probe program received, by key; see process_probe_windows.cpp.
using Report = std::map<std::wstring, std::vector<std::wstring>>;

// Reads the bytes as UTF-16 text, dropping an odd last byte, then takes key, NUL, value, NUL pairs
// in turn; a key that repeats, such as shell or crt, collects its values in order. A cut-off pair
// fails the test and stops, keeping the pairs read so far.
Report parseReport(const std::string& bytes) {
    std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
    bytes.copy(reinterpret_cast<char*>(text.data()), text.size() * sizeof(wchar_t));
    Report report;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t keyEnd = text.find(L'\0', position);
        // When keyEnd is npos, keyEnd + 1 wraps to 0 and this search may find a position; the
        // check below on keyEnd alone still catches the cut.
        const std::size_t valueEnd = text.find(L'\0', keyEnd + 1);
        if (keyEnd == std::wstring::npos || valueEnd == std::wstring::npos) {
            ADD_FAILURE() << "report cut off";
            break;
        }
        report[text.substr(position, keyEnd - position)].push_back(
            text.substr(keyEnd + 1, valueEnd - keyEnd - 1));
        position = valueEnd + 1;
    }
    return report;
}

// Gives the key's only value, or (missing) when it is absent or repeated, so a comparison fails
// with readable text instead of throwing.
std::wstring single(const Report& report, const std::wstring& key) {
    const auto found = report.find(key);
    return found != report.end() && found->second.size() == 1 ? found->second.front()
                                                              : L"(missing)";
}

// The probe stands beside this test program.
fs::path probeProgram() {
    return programFolder() / L"quorin_process_probe.exe";
}

// A copy of the probe at `target`, which makes the folders it needs.
fs::path copyOfProbe(const fs::path& target) {
    fs::create_directories(target.parent_path());
    fs::copy_file(probeProgram(), target, fs::copy_options::overwrite_existing);
    return target;
}

// Starts argv (argv[0] a probe) and reads what it reports into `folder`/report.
std::optional<Report> runProbe(const TempFolder& folder, const std::vector<std::string>& argv,
                               const StartOptions& options = {}) {
    // The variable is set in this process, so the probe only sees it by inheriting the
    // environment.
    test::ProcessEnvironment environment;
    environment.set(L"QUORIN_PROBE_REPORT", (folder / L"report").wstring());
    std::error_code why;
    if (!startDetached(argv, options, &why)) {
        ADD_FAILURE() << "not started: " << why.message();
        return std::nullopt;
    }
    // startDetached does not wait for the probe, so the report's appearance is the only sign it
    // ran; the probe writes under another name and renames, so a found report is whole.
    if (!test::waitForFile(folder / L"report")) {
        ADD_FAILURE() << "no report";
        return std::nullopt;
    }
    return parseReport(test::readBytes(folder / L"report"));
}

bool sameFile(const std::wstring& reported, const fs::path& expected) {
    std::error_code error;
    std::wstring path = reported;
    // Final paths begin with \\?\, which is removed first; equivalent gives false rather than
    // throwing when either path cannot be resolved.
    if (path.rfind(L"\\\\?\\", 0) == 0) {
        path.erase(0, 4);
    }
    return fs::equivalent(path, expected, error);
}

TEST(StartDetached, PassesArgumentsUntouchedByAnyShell) {
    const TempFolder folder;
    // Blanks and letters beyond ASCII in the program's own path too.
    const fs::path probe = copyOfProbe(folder / L"probe folder \u00fc \u65e5\u672c" / L"probe.exe");
    std::vector<std::wstring> wideArgv{probe.wstring()};
    wideArgv.insert(wideArgv.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
    std::vector<std::string> argv;
    for (const std::wstring& argument : wideArgv) {
        argv.push_back(utf8(argument));
    }

    const std::optional<Report> report = runProbe(folder, argv);
    ASSERT_TRUE(report);
    // Both the shell's splitter and the C run-time in the probe must give back every argument
    // exactly, argv[0] included, after its trip through UTF-8.
    EXPECT_EQ(report->at(L"shell"), wideArgv);
    EXPECT_EQ(report->at(L"crt"), wideArgv);
}

TEST(StartDetached, SharesEnvironmentAndWorkingFolder) {
    const TempFolder folder;
    test::ProcessEnvironment environment;
    environment.set(L"QUORIN_PROBE_VARIABLE", L"from the caller \u00e9");

    // Neither the variable nor the folder is passed in StartOptions, so the probe can only see
    // them by inheriting them.
    const std::optional<Report> report = runProbe(folder, {utf8(probeProgram().wstring())});
    ASSERT_TRUE(report);
    EXPECT_EQ(single(*report, L"variable"), L"from the caller \u00e9");
    EXPECT_TRUE(fs::equivalent(single(*report, L"cwd"), fs::current_path()))
        << utf8(single(*report, L"cwd"));
}

// Makes a handle inheritable, as careless code might, for the lifetime of the object.
test::Handle inheritableHandleTo(const fs::path& file) {
    // The TRUE member lets a process started with handle inheritance on receive this handle.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    return test::Handle(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, &inheritable,
                                      OPEN_EXISTING, 0, nullptr));
}

TEST(StartDetached, InheritsNoHandleButTheStandardOnes) {
    const TempFolder folder;
    test::writeBytes(folder / L"open-file", "x");
    const test::Handle open = inheritableHandleTo(folder / L"open-file");
    ASSERT_TRUE(open.valid());
    test::ProcessEnvironment environment;
    // The number is passed in the environment so the probe can ask whether the same value names
    // this file in its own handle table.
    environment.set(L"QUORIN_PROBE_HANDLE",
                    std::to_wstring(reinterpret_cast<std::uintptr_t>(open.get())));

    for (const bool discard : {false, true}) {
        SCOPED_TRACE(discard ? "discarded" : "shared");
        const TempFolder reportFolder;
        const std::optional<Report> report =
            runProbe(reportFolder, {utf8(probeProgram().wstring())}, {.discardStreams = discard});
        ASSERT_TRUE(report);
        const std::wstring handle = single(*report, L"handle");
        // Only the probe reporting this very file open under that number fails; closed, or open on
        // some other file by chance, both pass.
        EXPECT_FALSE(handle.rfind(L"open:", 0) == 0 &&
                     sameFile(handle.substr(5), folder / L"open-file"))
            << utf8(handle);
    }
}

// Points the process's standard output and error at files for the lifetime of the object, so
// that a program sharing them writes there.
class RedirectedStandardStreams {
public:
    // The old standard handles are saved before being replaced, for the destructor; the file is
    // opened with read and write sharing, so other handles to it can write as well.
    explicit RedirectedStandardStreams(const fs::path& file)
        : savedOutput_(::GetStdHandle(STD_OUTPUT_HANDLE)),
          savedError_(::GetStdHandle(STD_ERROR_HANDLE)),
          file_(::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, CREATE_ALWAYS, 0, nullptr)) {
        ::SetStdHandle(STD_OUTPUT_HANDLE, file_.get());
        ::SetStdHandle(STD_ERROR_HANDLE, file_.get());
    }
    RedirectedStandardStreams(const RedirectedStandardStreams&) = delete;
    RedirectedStandardStreams& operator=(const RedirectedStandardStreams&) = delete;
    // Restores the saved handles without closing them; file_ closes after this body runs, once no
    // standard handle points at it.
    ~RedirectedStandardStreams() {
        ::SetStdHandle(STD_OUTPUT_HANDLE, savedOutput_);
        ::SetStdHandle(STD_ERROR_HANDLE, savedError_);
    }

    bool valid() const { return file_.valid(); }

private:
    HANDLE savedOutput_;
    HANDLE savedError_;
    test::Handle file_;
};

TEST(StartDetached, SharesOrDiscardsTheStandardStreams) {
    for (const bool discard : {false, true}) {
        SCOPED_TRACE(discard ? "discarded" : "shared");
        const TempFolder folder;
        std::optional<Report> report;
        {
            const RedirectedStandardStreams redirected(folder / L"output");
            ASSERT_TRUE(redirected.valid());
            report =
                runProbe(folder, {utf8(probeProgram().wstring())}, {.discardStreams = discard});
        }
        ASSERT_TRUE(report);
        for (const wchar_t* stream : {L"stdout", L"stderr"}) {
            const std::wstring seen = single(*report, stream);
            if (discard) {
                EXPECT_EQ(seen, L"char") << utf8(stream);  // NUL is a character device
            } else {
                // A shared stream must be the redirected file itself, so the reported final path
                // is compared by identity, not as text.
                EXPECT_TRUE(seen.rfind(L"disk:", 0) == 0 &&
                            sameFile(seen.substr(5), folder / L"output"))
                    << utf8(stream) << ": " << utf8(seen);
            }
        }
        // Standard input is checked only when discarded; when shared it is whatever this test
        // process has, which the test does not set.
        if (discard) {
            EXPECT_EQ(single(*report, L"stdin"), L"char");
        }
    }
}

// Sets the process's error mode for the lifetime of the object.
class ErrorMode {
public:
    // SetErrorMode returns the previous mode, which is kept to restore.
    explicit ErrorMode(UINT mode) : saved_(::SetErrorMode(mode)) {}
    ErrorMode(const ErrorMode&) = delete;
    ErrorMode& operator=(const ErrorMode&) = delete;
    ~ErrorMode() { ::SetErrorMode(saved_); }

private:
    UINT saved_;
};

TEST(StartDetached, StartsWithTheDefaultErrorMode) {
    const TempFolder folder;
    std::optional<Report> report;
    {
        const ErrorMode quiet(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
        // Confirms the flag is set here, so a clear flag in the probe shows startDetached reset it
        // rather than that it was never set.
        ASSERT_EQ(::GetErrorMode() & SEM_NOOPENFILEERRORBOX, UINT{SEM_NOOPENFILEERRORBOX});
        report = runProbe(folder, {utf8(probeProgram().wstring())});
    }
    ASSERT_TRUE(report);
    // The probe reports the mode as a decimal number; a (missing) value makes stoul throw.
    const UINT mode = static_cast<UINT>(std::stoul(single(*report, L"errormode")));
    EXPECT_EQ(mode & SEM_NOOPENFILEERRORBOX, 0u) << mode;
}

TEST(StartDetached, FailsWhenNothingCanBeExecuted) {
    const TempFolder folder;
    test::writeBytes(folder / L"not-a-program.exe", "MZ but nothing after it");
    test::writeBytes(folder / L"setup.bat", "@echo off\r\n");
    test::writeBytes(folder / L"setup.cmd", "@echo off\r\n");
    fs::create_directory(folder / L"folder.exe");
    const std::string in = utf8(folder.path().wstring()) + "\\";

    // Cases with a code expect that exact error; the others only some nonzero system error, as
    // CreateProcess chooses it. Batch files are refused whatever the case or a trailing dot, and a
    // byte that is no UTF-8 in any argument fails.
    const struct {
        const char* name;
        std::vector<std::string> argv;
        std::optional<DWORD> error;  // when it is ours, not CreateProcess's
    } cases[] = {
        {"empty", {}, ERROR_FILE_NOT_FOUND},
        {"empty name", {""}, ERROR_FILE_NOT_FOUND},
        {"missing", {in + "missing.exe"}, std::nullopt},
        {"not a program", {in + "not-a-program.exe"}, std::nullopt},
        {"folder", {in + "folder.exe"}, std::nullopt},
        {"batch file", {in + "setup.bat"}, ERROR_BAD_EXE_FORMAT},
        {"batch file in capitals", {in + "SETUP.CMD"}, ERROR_BAD_EXE_FORMAT},
        {"batch file with a dot after", {in + "setup.bat."}, ERROR_BAD_EXE_FORMAT},
        {"quote in the name", {in + "a\"b.exe"}, ERROR_INVALID_NAME},
        {"not UTF-8", {utf8(probeProgram().wstring()), "caf\xe9"}, ERROR_NO_UNICODE_TRANSLATION},
    };
    for (const auto& c : cases) {
        std::error_code why;
        EXPECT_FALSE(startDetached(c.argv, {}, &why)) << c.name;
        // Every failure, whether found by startDetached itself or by CreateProcess, is reported in
        // the system category.
        EXPECT_EQ(why.category(), std::system_category()) << c.name;
        if (c.error) {
            EXPECT_EQ(why.value(), static_cast<int>(*c.error)) << c.name;
        } else {
            EXPECT_NE(why.value(), 0) << c.name;
        }
    }
}

TEST(StartDetached, LooksOnPathOnlyWhenAsked) {
    const TempFolder folder;
    copyOfProbe(folder / L"quorin-probe-on-path.exe");
    test::ProcessEnvironment environment;
    // The folder goes first on PATH in this process's environment, which the probe's start
    // inherits.
    environment.set(L"PATH", folder.path().wstring() + L";" +
                                 test::environmentVariable(L"PATH").value_or(L""));

    std::error_code why;
    // Without searchPath the bare name, with no folder and no extension, is not found.
    EXPECT_FALSE(startDetached({"quorin-probe-on-path", "unsearched"}, {}, &why));
    EXPECT_EQ(why.value(), ERROR_FILE_NOT_FOUND) << why.message();
    const std::optional<Report> report =
        runProbe(folder, {"quorin-probe-on-path", "searched"}, {.searchPath = true});
    ASSERT_TRUE(report);
    const std::vector<std::wstring> expected{L"quorin-probe-on-path", L"searched"};
    // argv[0] reaches the probe as given, not as the path found; folder shows which file actually
    // ran.
    EXPECT_EQ(report->at(L"crt"), expected);
    EXPECT_TRUE(fs::equivalent(single(*report, L"folder"), folder.path()));
}

// Windows starts no program from a path longer than MAX_PATH, so this one comes near it.
TEST(ProgramFolder, IsTheRunningProgramsFolderAlsoForALongPath) {
    EXPECT_TRUE(fs::is_regular_file(probeProgram())) << probeProgram().string();

    const TempFolder folder;
    const std::wstring name = L"a folder with a long name \u00fc";
    fs::path deep = folder.path();
    // Each pass adds the name and a separator, so after the last pass deep stays below 249
    // characters and deep plus \probe.exe at most 258, leaving room for the ending NUL within
    // MAX_PATH's 260.
    while (deep.wstring().size() + name.size() + 12 < MAX_PATH) {
        deep /= name;
    }
    const fs::path probe = copyOfProbe(deep / L"probe.exe");
    const std::optional<Report> report = runProbe(folder, {utf8(probe.wstring())});
    ASSERT_TRUE(report);
    // Compared as text: programFolder must give the folder's long path exactly as it was built.
    EXPECT_EQ(single(*report, L"folder"), deep.wstring());
}

}  // namespace
}  // namespace quorin::platform
