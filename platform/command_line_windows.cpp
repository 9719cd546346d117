/*
 * Rebuilds the arguments as UTF-8 from the UTF-16 command line and ignores argv.
 */
#include "platform/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include <memory>

#include "platform/utf16_windows.h"

namespace quorin::platform {
namespace {

// Lets unique_ptr release the split array with LocalFree.
struct LocalFreer {
    void operator()(LPWSTR* memory) const { ::LocalFree(memory); }
};

}  // namespace

std::vector<std::string> commandLineArguments(int, char**) {
    int count = 0;
    const std::unique_ptr<LPWSTR, LocalFreer> words(
        ::CommandLineToArgvW(::GetCommandLineW(), &count));
    std::vector<std::string> arguments;
    // Skips index 0, the program's name; a failed split gives no arguments.
    for (int i = 1; words && i < count; ++i) {
        arguments.push_back(utf16ToUtf8(words.get()[i]));
    }
    return arguments;
}

}  // namespace quorin::platform
