// MD5 throughput of Md5Digest::updateFromFile against md5sum on the same file, side by side.
// Target: at least 0.95x md5sum's throughput.
//
//   md5_bench [SIZE_MIB]    (default 1024; the file is made in the temporary folder and removed)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/md5_digest.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorin::common::cloud::Md5Digest;
using quorin::common::cloud::ProgressKind;
using quorin::common::cloud::ProgressMonitor;

// Accepts every report, so the digest runs to the end of the file.
class GoOnMonitor : public ProgressMonitor {
public:
    bool progress(ProgressKind, std::int64_t, std::int64_t, std::string) override { return true; }
};

void makeFile(const std::filesystem::path& path, std::size_t mib) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    // The fixed seed gives the same file content every run.
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i < mib; ++i) {
        for (auto& c : chunk) {
            // Only the low byte of each 64-bit number is kept.
            c = static_cast<char>(random());
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Timing covers making the digest, reading the whole file and finalizing.
std::pair<double, std::string> timeOurs(const std::filesystem::path& path) {
    const auto start = Clock::now();
    Md5Digest digest(std::make_shared<GoOnMonitor>());
    digest.updateFromFile(path.string());
    digest.finalize();
    return {secondsSince(start), digest.hexDigest()};
}

std::pair<double, std::string> timeMd5sum(const std::filesystem::path& path) {
    // Single quotes keep the path as one shell word for the command popen runs.
    const std::string command = "md5sum '" + path.string() + "'";
    const auto start = Clock::now();
    std::FILE* pipe = popen(command.c_str(), "r");
    char line[256] = {};
    const bool read = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
    if (pipe != nullptr) {
        pclose(pipe);
    }
    // md5sum's line starts with the 32 hex digits. If nothing was read, the placeholder text
    // cannot equal our digest, so main ends with status 1.
    return {secondsSince(start), read ? std::string(line, 32) : std::string("(md5sum failed)")};
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const auto path = std::filesystem::temp_directory_path() /
                      ("md5_bench_" + std::to_string(getpid()) + ".bin");
    makeFile(path, mib);
    // Warm the page cache for both, then alternate runs and keep each side's best.
    timeMd5sum(path);
    double ours = 1e9;
    double theirs = 1e9;
    std::string ourDigest;
    std::string theirDigest;
    // The sides alternate over three rounds so both see the same cache state; each keeps its best
    // time.
    for (int round = 0; round < 3; ++round) {
        const auto [t1, d1] = timeOurs(path);
        const auto [t2, d2] = timeMd5sum(path);
        ours = std::min(ours, t1);
        theirs = std::min(theirs, t2);
        // Each round overwrites the digests, so the last round's are the ones compared.
        ourDigest = d1;
        theirDigest = d2;
    }
    std::filesystem::remove(path);
    const double size = static_cast<double>(mib);
    std::printf("file: %zu MiB\n", mib);
    std::printf("Md5Digest: %8.1f MiB/s  %s\n", size / ours, ourDigest.c_str());
    std::printf("md5sum:    %8.1f MiB/s  %s\n", size / theirs, theirDigest.c_str());
    // theirs / ours is our throughput over md5sum's: 2.0 s against 1.9 s gives 0.95.
    std::printf("ratio:     %8.3f (target >= 0.95)\n", theirs / ours);
    // The exit status reflects only whether the digests agree, not whether the target was met.
    return ourDigest == theirDigest ? 0 : 1;
}
