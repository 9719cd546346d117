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

struct StartOptions {
    // Look argv[0] up on PATH when it contains no "/". Off, argv[0] is a path used as it is,
    // relative ones against the working directory: a program the downloader unpacked must never
    // be swapped for one of the same name found elsewhere.
    bool searchPath = false;
    // Standard input, output and error go to /dev/null instead of being shared with the caller.
    bool discardStreams = false;
};

// Starts argv[0] with the rest of argv as its arguments, in its own session, with the caller's
// environment and working directory and with every descriptor above standard error closed. All
// signals start with their default action and none is blocked, whatever the calling thread had.
// Returns at once; the program is reaped in the background, so it never lingers as a zombie and
// the caller never waits for it.
//
// True only when the program really runs: false when argv is empty or when it could not be
// executed (missing, not executable, a folder, not a program the kernel can run); `why` (when
// given) then receives the system's error.
bool startDetached(const std::vector<std::string>& argv, const StartOptions& options = {},
                   std::error_code* why = nullptr);

// Shows `folder` in the user's file manager through `xdg-open`, found on PATH, with its output
// discarded. Whether that works is not reported: there is nothing the caller could do about it.
void openFolder(const std::filesystem::path& folder);
// Opens a web address in the user's browser the same way.
void openAddress(const std::string& address);

}  // namespace quorin::platform
