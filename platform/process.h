#pragma once

// Starting other programs the way the Windows downloader does with CreateProcess and
// ShellExecute: the installer programs it has just unpacked, and the desktop's file manager.
//
// A started program must outlive the downloader, which usually exits right after starting it, and
// must not hold on to anything of the downloader's: it runs in a session of its own and gets only
// standard input, output and error from it, never the sockets and files the downloader has open.
// No shell is involved anywhere, so blanks, quotes and "$" in paths and arguments reach the program
// as they are.

#include <filesystem>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

namespace quorin::platform {

// Splits a command line the way Windows command lines are commonly written (autorun.inf's OPEN):
// blanks (space, tab) separate arguments and runs of them make no empty arguments; double quotes
// group, so blanks between them belong to the argument, and the quotes themselves are removed
// (`a"b c"d` is the one argument `ab cd`; `""` alone is one empty argument). A quote left open runs
// to the end. There are no escapes: a backslash is an ordinary character, since Windows paths are
// full of them.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

// Joins argv into one Windows command line that the Microsoft C run-time and CommandLineToArgvW
// split back into exactly argv: the program's name in quotes (it must not hold a quote, which no
// Windows file name does), each other argument as it is when it has no blank, line break or quote
// and is not empty, else in quotes with backslashes doubled where they stand before a quote and
// each quote escaped. Not the rules of splitCommandLine, which has no escapes.
std::wstring joinCommandLine(const std::vector<std::wstring>& argv);

// True for an http or https address (scheme in any case) with something after the "//": what
// openAddress is willing to open.
bool isWebAddress(std::string_view address);

struct StartOptions {
    // Look argv[0] up on PATH when it contains no "/" (on Windows neither "/" nor "\\"; there a
    // name without an extension gets ".exe"). Off, argv[0] is a path used as it is, relative ones
    // against the working directory: a program the downloader unpacked must never be swapped for
    // one of the same name found elsewhere.
    bool searchPath = false;
    // Standard input, output and error go to /dev/null (NUL on Windows) instead of being shared
    // with the caller.
    bool discardStreams = false;
};

// Starts argv[0] with the rest of argv as its arguments, in its own session, with the caller's
// environment and working directory and with every descriptor above standard error closed. All
// signals start with their default action and none is blocked, whatever the calling thread had.
// Returns at once; the program is reaped in the background, so it never lingers as a zombie and
// the caller never waits for it.
//
// On Windows the strings are UTF-8 and argv reaches the program through joinCommandLine. The
// program inherits no handle but the three standard ones, runs in a process group of its own
// (the caller's Ctrl+C does not reach it) and starts with the default error mode, whatever the
// caller set. Batch files are refused: Windows would run them through cmd.exe, which reads the
// arguments as a shell does.
//
// True only when the program really runs: false when argv is empty or when it could not be
// executed (missing, not executable, a folder, not a program the kernel can run); `why` (when
// given) then receives the system's error (an errno value in the generic category on Linux, a
// Windows error code in the system category on Windows).
bool startDetached(const std::vector<std::string>& argv, const StartOptions& options = {},
                   std::error_code* why = nullptr);

// Shows `folder` in the user's file manager: through `xdg-open`, found on PATH, with its output
// discarded, on Linux; with the shell's "open" action on Windows, where a path that is no folder
// is ignored (opening a program there runs it). Whether that works is not reported: there is
// nothing the caller could do about it.
void openFolder(const std::filesystem::path& folder);
// Opens a web address in the user's browser the same way. Anything but an http or https address
// (isWebAddress) is ignored: a file name or another scheme would start whatever program is
// registered for it.
void openAddress(const std::string& address);

}  // namespace quorin::platform
