// Extraction throughput of unzipArchive, on one thread and on one per core, beside Info-ZIP's
// `unzip -o -q` on the same archives: 1 GiB of content in 16 entries, once stored and once
// deflated. Target: ours on one thread at least 0.9x unzip; on several, faster than on one.
//
// The archives are made under /tmp at start and removed at the end. Each contender extracts each
// archive three times, in turn with the others, into a fresh folder; the best run counts. Outputs
// are synced and deleted between runs, outside the timing, so each run starts from the same
// state: the archive in the page cache and no dirty pages waiting for write-back. Besides the
// wall time, the processor time (user + system, of every thread) of each run is shown, which
// other work on a busy machine disturbs far less.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/progress_monitor.h"
#include "support/zip/zip_extractor.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quorin::common::cloud::ProgressKind;
using quorin::common::cloud::ProgressMonitor;

constexpr std::size_t kEntries = 16;
constexpr std::size_t kEntrySize = std::size_t{64} << 20;
constexpr std::size_t kContentSize = kEntries * kEntrySize;  // 1 GiB
constexpr int kRounds = 3;

class GoOnMonitor : public ProgressMonitor {
public:
    bool progress(ProgressKind, std::int64_t, std::int64_t, std::string) override { return true; }
};

// Text-like content, so that deflate has real work and inflate real data to rebuild.
std::string entryContent(std::uint32_t seed) {
    static const char* const words[] = {"installer ", "archive ", "entry ",  "quorin ",
                                        "folder\n",   "data ",    "0123 ",   "zip ",
                                        "setup ",     "payload ", "module ", "resource\n"};
    std::string text;
    text.reserve(kEntrySize + 16);
    std::uint32_t state = seed;
    while (text.size() < kEntrySize) {
        state = state * 1103515245u + 12345u;
        text += words[(state >> 16) % 12];
        if ((state & 0x3F) == 0) {
            text += std::to_string(state);  // some variety, so matches are not all alike
        }
    }
    text.resize(kEntrySize);
    return text;
}

void makeArchive(const fs::path& path, bool deflate) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr) {
        throw std::runtime_error("cannot create " + path.string());
    }
    for (std::size_t i = 0; i < kEntries; ++i) {
        const std::string content = entryContent(static_cast<std::uint32_t>(i + 1));
        const std::string name = "payload/part" + std::to_string(i) + ".bin";
        zip_fileinfo info{};
        info.tmz_date = {0, 0, 12, 1, 0, 2024};
        if (zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  deflate ? Z_DEFLATED : 0, deflate ? Z_DEFAULT_COMPRESSION : 0,
                                  0) != ZIP_OK ||
            zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())) !=
                ZIP_OK ||
            zipCloseFileInZip(zip) != ZIP_OK) {
            zipClose(zip, nullptr);
            throw std::runtime_error("cannot write " + path.string());
        }
    }
    if (zipClose(zip, nullptr) != ZIP_OK) {
        throw std::runtime_error("cannot finish " + path.string());
    }
}

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double processorSeconds(const rusage& usage) {
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs unzip and answers the processor time it used.
double runUnzip(const fs::path& archive, const fs::path& folder) {
    std::vector<std::string> args = {"unzip", "-o", "-q", archive.string(), "-d", folder.string()};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "unzip", nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start unzip (apt-get install unzip)");
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("unzip failed");
    }
    return processorSeconds(usage);
}

// Runs ours on `threads` threads and answers the processor time this process used meanwhile.
double runOurs(const fs::path& archive, const fs::path& folder,
               const std::shared_ptr<ProgressMonitor>& monitor, unsigned threads) {
    rusage before{};
    rusage after{};
    getrusage(RUSAGE_SELF, &before);
    quorin::common::cloud::unzipArchive(archive, folder, true, monitor, threads);
    getrusage(RUSAGE_SELF, &after);
    return processorSeconds(after) - processorSeconds(before);
}

struct Run {
    double wall;
    double processor;
};

// One timed run into a fresh `output`, deleted again afterwards.
Run timed(const std::function<double()>& run, const fs::path& output) {
    fs::remove_all(output);
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    const double processor = run();
    const auto end = std::chrono::steady_clock::now();
    fs::remove_all(output);
    ::sync();
    return {std::chrono::duration<double>(end - start).count(), processor};
}

Run best(const std::vector<Run>& runs) {
    Run result = runs.front();
    for (const Run& run : runs) {
        result.wall = std::min(result.wall, run.wall);
        result.processor = std::min(result.processor, run.processor);
    }
    return result;
}

void print(const char* kind, const char* who, const Run& run, const Run& unzip) {
    const double mib = static_cast<double>(kContentSize) / (1 << 20);
    std::printf(
        "%s, %-10s wall %4.0f MiB/s (%.2f s, %.2fx unzip), processor %4.0f MiB/s (%.2f s)\n", kind,
        who, mib / run.wall, run.wall, unzip.wall / run.wall, mib / run.processor, run.processor);
}

void compare(const fs::path& folder, const char* kind, bool deflate) {
    const fs::path archive = folder / (std::string(kind) + ".zip");
    const auto made = std::chrono::steady_clock::now();
    makeArchive(archive, deflate);
    std::printf("%s archive: %.0f MiB, made in %.1f s\n", kind,
                static_cast<double>(fs::file_size(archive)) / (1 << 20),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count());

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto monitor = std::make_shared<GoOnMonitor>();
    const fs::path oursOut = folder / "ours";
    const fs::path theirsOut = folder / "unzip";
    std::vector<Run> serial;
    std::vector<Run> parallel;
    std::vector<Run> theirs;
    for (int round = 0; round < kRounds; ++round) {
        serial.push_back(timed([&] { return runOurs(archive, oursOut, monitor, 1); }, oursOut));
        parallel.push_back(
            timed([&] { return runOurs(archive, oursOut, monitor, cores); }, oursOut));
        theirs.push_back(timed([&] { return runUnzip(archive, theirsOut); }, theirsOut));
    }
    fs::remove(archive);

    const Run unzip = best(theirs);
    const Run one = best(serial);
    const Run all = best(parallel);
    print(kind, "1 thread,", one, unzip);
    const std::string threads = std::to_string(cores) + " threads,";
    print(kind, threads.c_str(), all, unzip);
    print(kind, "unzip,", unzip, unzip);
    std::printf("%s, %u threads against 1: wall %.2fx\n", kind, cores, one.wall / all.wall);
}

}  // namespace

int main() {
    std::string pattern = "/tmp/quorin-zip-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path folder = pattern;
    int result = 0;
    try {
        compare(folder, "stored", false);
        compare(folder, "deflated", true);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zip_bench: %s\n", error.what());
        result = 1;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return result;
}
