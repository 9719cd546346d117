/*
 * Loads the window front end from the module embedded in the program and calls it. loadEntry
 * copies the bytes between the two symbols into an anonymous memory file, opens it with dlopen
 * through its /proc/self/fd path and looks up the entry. runWindowFrontEnd turns the optional
 * answer into the entry's integer form and maps kNoDisplay, like a failed load, to nullopt.
 */
#include "app/gui_module.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"
#include "support/logging.h"

// The start and end of the embedded bytes; their difference is the module's size.
extern "C" const unsigned char quorin_gui_module_begin[];
extern "C" const unsigned char quorin_gui_module_end[];

namespace quorin::common::cloud {
namespace {

// The module's entry, loaded once; null (with the reason logged) when it cannot be.
WindowFrontEndEntry loadEntry() {
    platform::FileDescriptor file(::memfd_create("quorin-bootstrap-gui", MFD_CLOEXEC));
    const auto size = static_cast<std::size_t>(quorin_gui_module_end - quorin_gui_module_begin);
    const std::string_view bytes(reinterpret_cast<const char*>(quorin_gui_module_begin), size);
    if (!file.valid() || !platform::writeAll(file.get(), bytes)) {
        LOG_AT(WARNING) << "Cannot prepare the windows' module: " << std::strerror(errno);
        return nullptr;
    }
    // dlopen needs a path; this link names the memory file through its descriptor, which is still
    // open here.
    const std::string path = "/proc/self/fd/" + std::to_string(file.get());
    // Kept loaded until the process ends: the toolkit's threads and handlers live in it.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        LOG_AT(WARNING) << "No windows, the terminal is used: " << ::dlerror();
        return nullptr;
    }
    auto* entry = reinterpret_cast<WindowFrontEndEntry>(::dlsym(module, kWindowFrontEndEntry));
    if (entry == nullptr) {
        LOG_AT(WARNING) << "The windows' module has no entry: " << ::dlerror();
    }
    return entry;
}

}  // namespace

std::optional<int> runWindowFrontEnd(int argc, char** argv, std::optional<bool> fixedAnswer,
                                     const RunMaker& makeRun) {
    const WindowFrontEndEntry entry = loadEntry();
    if (entry == nullptr) {
        return std::nullopt;
    }
    // For example --no gives 0, --yes gives 1, and neither gives kNoFixedAnswer.
    const int answer = fixedAnswer ? (*fixedAnswer ? 1 : 0) : kNoFixedAnswer;
    const int status = entry(argc, argv, answer, &makeRun);
    if (status == kNoDisplay) {
        return std::nullopt;
    }
    return status;
}

}  // namespace quorin::common::cloud
