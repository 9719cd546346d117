// bootstrap: the program a customer runs to download and install the product.
//
//   bootstrap [--console] [--yes | --no]
//   bootstrap --help | --version
//
// With a display (DISPLAY or WAYLAND_DISPLAY) the progress dialog opens as a window; without one,
// with --console, or when the display cannot be opened, it runs in the terminal. --yes / --no
// answer the question whether to install now, for unattended runs; in the terminal with no one
// to answer and neither given, the answer is No. The exit status is 0 only after a finished
// hand-over to the installer.
//
// On Windows it is a program of the GUI subsystem: double-clicked, it opens its window and no
// console. With --console (or where no window can be shown) the terminal front end runs in the
// console of the program that started it, or in a console of its own when that one has none;
// output that the starter redirected to a file or pipe stays there.

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <locale>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "app/front_end_choice.h"
#include "app/gui_module.h"
#include "app/terminal_front_end.h"
#include "downloader/downloader.h"
#include "http/root_certificates.h"
#include "platform/command_line.h"
#include "platform/console.h"
#include "support/utf8_locale.h"

namespace {

using namespace quorin::common::cloud;

constexpr const char* kUsage =
    "usage: bootstrap [--console] [--yes | --no]\n"
    "       bootstrap --help | --version\n"
    "  --console  show the download in this terminal even when a display is available\n"
    "  --yes      start the installation when the download is done, without asking\n"
    "  --no       do not start the installation; the installer folder is opened instead\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

struct Arguments {
    bool console = false;
    std::optional<bool> answer;
    bool help = false;
    bool version = false;
};

// The arguments, or the first one that cannot be used.
std::variant<Arguments, std::string> parseArguments(const std::vector<std::string>& words) {
    Arguments arguments;
    for (const std::string& argument : words) {
        if (argument == "--help" || argument == "-h") {
            arguments.help = true;
        } else if (argument == "--version") {
            arguments.version = true;
        } else if (argument == "--console") {
            arguments.console = true;
        } else if ((argument == "--yes" || argument == "--no") && !arguments.answer) {
            arguments.answer = argument == "--yes";
        } else {
            return argument;
        }
    }
    return arguments;
}

// The process's text locale: the user's locale in its UTF-8 form, also for path conversions. An
// environment naming a locale this machine has not generated must not stop the program.
void setUpLocale() {
    try {
        std::locale::global(std::locale(""));
    } catch (const std::runtime_error&) {
        std::locale::global(std::locale::classic());
    }
    installUtf8Locale(true);
}

}  // namespace

int main(int argc, char** argv) {
    const auto parsed = parseArguments(quorin::platform::commandLineArguments(argc, argv));
    const Arguments* arguments = std::get_if<Arguments>(&parsed);
    if (arguments == nullptr || arguments->help || arguments->version) {
        quorin::platform::useConsoleForStandardStreams();
    }
    if (const auto* wrong = std::get_if<std::string>(&parsed)) {
        // Through the console layer: the argument may hold any character.
        quorin::platform::writeToConsole(
            2, "bootstrap: cannot use the argument " + *wrong + "\n" + kUsage);
        return 2;
    }
    if (arguments->help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (arguments->version) {
        std::puts("quorin-bootstrap " QUORIN_VERSION);
        return 0;
    }
    setUpLocale();
    curl_global_init(CURL_GLOBAL_ALL);
    // A closed terminal or pipe must end the output, not the program (and its download).
    quorin::platform::keepRunningWhenOutputCloses();

    const RunMaker makeRun = [](quorin::platform::WindowHandle window) {
        return std::shared_ptr<DownloadRun>(Downloader::create(std::move(window)));
    };
    std::optional<int> status;
    if (chooseFrontEnd(arguments->console) == FrontEnd::Window) {
        status = runWindowFrontEnd(argc, argv, arguments->answer, makeRun);
    }
    if (!status) {
        quorin::platform::useConsoleForStandardStreams();
        TerminalFrontEndOptions options;
        options.answer = arguments->answer;
        status = runTerminalFrontEnd(options, makeRun);
    }

    // Download workers are never joined and may still be inside libcurl; ending here without
    // static destruction or curl_global_cleanup keeps them from running on torn-down state. The
    // trusted-roots folder made for this run in the temporary folder would outlive it otherwise.
    removeProcessBundleFolders();
    std::fflush(nullptr);
    std::_Exit(*status);
}
