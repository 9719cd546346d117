// Extracts arbitrary bytes as a zip archive. Besides crashes and sanitizer findings it checks the
// one promise that matters most for downloaded archives: nothing is created outside the target
// folder. Everything lives under one temporary folder per process:
//
//     <root>/archive.zip   the input
//     <root>/target/       extracted into, emptied after every input
//     <root>/sentinel/     must stay empty; names like "../sentinel/x" aim at it
//
// and after every input the root must hold exactly those three names.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "support/progress_monitor.h"
#include "support/zip/zip_extractor.h"

namespace {

namespace fs = std::filesystem;
using quorin::common::cloud::ProgressKind;
using quorin::common::cloud::ProgressMonitor;

class GoOnMonitor : public ProgressMonitor {
public:
    bool progress(ProgressKind, std::int64_t, std::int64_t, std::string) override { return true; }
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "zip_fuzzer: %s\n", what.c_str());
    std::abort();
}

class Workspace {
public:
    Workspace() {
        std::string pattern = (fs::temp_directory_path() / "quorin-zip-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            fail("cannot make a temporary folder");
        }
        root_ = pattern;
        fs::create_directory(sentinel());
    }
    ~Workspace() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path archive() const { return root_ / "archive.zip"; }
    fs::path target() const { return root_ / "target"; }
    fs::path sentinel() const { return root_ / "sentinel"; }

    void checkAndClean() const {
        std::error_code error;
        fs::remove_all(target(), error);
        if (error) {
            fail("cannot empty the target folder: " + error.message());
        }
        fs::remove(archive(), error);
        if (!fs::is_empty(sentinel())) {
            fail("something was created in the sentinel folder");
        }
        for (const auto& item : fs::directory_iterator(root_)) {
            if (item.path() != sentinel()) {
                fail("something was created beside the target folder: " + item.path().string());
            }
        }
    }

private:
    fs::path root_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Workspace workspace;
    static const auto monitor = std::make_shared<GoOnMonitor>();
    {
        std::ofstream out(workspace.archive(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) {
            fail("cannot write the archive");
        }
    }
    try {
        quorin::common::cloud::unzipArchive(workspace.archive(), workspace.target(), true, monitor);
    } catch (const quorin::common::cloud::ZipException&) {
    } catch (const fs::filesystem_error&) {
    }
    workspace.checkAndClean();
    return 0;
}
