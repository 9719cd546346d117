// DownloadFiles against the reference service, side by side with curl:
//  1. many small files: DownloadFiles versus one `curl` process per file (target: >= 3x faster);
//  2. one large file: DownloadFiles (transfer + MD5 check) versus `curl -o` then `md5sum`
//     (target: <= 0.9x their time);
//  3. peak memory of a process running DownloadFiles for a small and a large set (target: within
//     5 MiB of each other).
//
//   download_bench [SMALL_FILES] [LARGE_MIB]     (defaults 2000 and 1024)
// Needs the built quorin-cloud-service, curl and md5sum. Loopback only.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cloud/cloud_connect.h"
#include "http/machine_id.h"
#include "http/root_certificates.h"
#include "support/deployment_values.h"
#include "tests/service/service_process.h"
#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"

namespace {

using namespace quorin::common::cloud;
using Clock = std::chrono::steady_clock;

// The same password is written to the service's password file and set for the fetching child
// through the deployment override.
const std::string kPassword = "Bench0Pass1Word2For3The4Load5Test6Only78";

class Quiet : public ProgressMonitor {
public:
    // Accepts every report and prints nothing, so console output adds no time to the measured
    // runs.
    bool progress(ProgressKind, std::int64_t, std::int64_t, std::string) override { return true; }
};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fills `size` bytes by repeating one 1 MiB pattern built from seed, so files with different seeds
// differ.
void writeBytes(const std::filesystem::path& path, std::uint64_t size, unsigned seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        // Every byte stays below 251; for example, seed 3 at i = 2 gives (262 + 3) % 251 = 14.
        chunk[i] = static_cast<char>((i * 131 + seed) % 251);
    }
    for (std::uint64_t left = size; left > 0;) {
        // The last write is the remainder: 16 KiB is one write of 16384 bytes, and 1.5 MiB is 1
        // MiB then 512 KiB.
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        out.write(chunk.data(), static_cast<std::streamsize>(piece));
        left -= piece;
    }
}

// Runs DownloadFiles in this process; exit status 0 when the set arrived.
int fetch(const std::string& baseUrl, const std::string& refid, const std::string& folder,
          const std::string& caFile, const std::string& store) {
    // These overrides point this process at the bench password, its own machine-id store and the
    // service's CA file before any connection is made.
    overrideDeploymentValue(DeploymentField::Password, kPassword);
    overrideMachineIdStore(MachineIdStore{store, "", "/etc/machine-id"});
    CaBundleSource source = CaBundleSource::defaults();
    source.extraRootsFile = caFile;
    overrideCaBundleSource(source);
    CloudConnect cloud(baseUrl);
    return cloud.DownloadFiles(refid, folder, std::make_shared<Quiet>()) ? 0 : 1;
}

struct ChildRun {
    double seconds;
    // ru_maxrss, which Linux reports in KiB.
    long peakKib;
};

// Runs this program's "fetch" mode in a child process and measures it.
ChildRun fetchInChild(const std::string& self, const std::vector<std::string>& arguments) {
    const auto start = Clock::now();
    // Each run gets its own process, so its peak memory is its own and wait4 can return it.
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's argv is the program, "fetch" and the five arguments that main passes on to
        // fetch, giving argc 7.
        std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>("fetch")};
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        // execv returns only on failure; _exit then ends the child without running the parent's
        // exit handlers.
        execv(self.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    // The time includes fork, exec and process start-up, the same per-process cost the curl side
    // pays.
    const double seconds = secondsSince(start);
    // Any failed download ends the whole bench with status 1 instead of printing a time for it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "DownloadFiles failed\n");
        std::exit(1);
    }
    return {seconds, usage.ru_maxrss};
}

double curlEach(const std::string& baseUrl, const std::string& caFile, const std::string& refid,
                int count, const std::filesystem::path& folder) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        // The names match those main writes into SMALL, so each URL names an existing file.
        const std::string name = "f" + std::to_string(i) + ".bin";
        const auto result = quorin::test::runProgram(
            "/usr/bin/curl",
            {"-sS", "--fail", "--cacert", caFile, "-o", (folder / name).string(),
             baseUrl + "/dl/file/" + refid + "/" + name},
            folder);
        if (result.exitCode != 0) {
            std::fprintf(stderr, "curl failed: %s\n", result.standardError.c_str());
            std::exit(1);
        }
    }
    return secondsSince(start);
}

double curlAndMd5sum(const std::string& url, const std::string& caFile,
                     const std::filesystem::path& folder) {
    const auto file = folder / "large.bin";
    const auto start = Clock::now();
    const auto curl = quorin::test::runProgram(
        "/usr/bin/curl", {"-sS", "--fail", "--cacert", caFile, "-o", file.string(), url}, folder);
    // md5sum starts only after curl has finished, so the time is the two run one after the other.
    const auto md5 = quorin::test::runProgram("/usr/bin/md5sum", {file.string()}, folder);
    const double seconds = secondsSince(start);
    if (curl.exitCode != 0 || md5.exitCode != 0) {
        std::exit(1);
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    // The resolved path of this program, used to run it again in fetch mode.
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    if (argc == 7 && std::string(argv[1]) == "fetch") {
        return fetch(argv[2], argv[3], argv[4], argv[5], argv[6]);
    }
    // Non-numeric arguments give 0 through atoi and strtoull.
    const int smallFiles = argc > 1 ? std::atoi(argv[1]) : 2000;
    const std::uint64_t largeMib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;

    quorin::test::TempDir root;
    const auto data = root / "data";
    std::filesystem::create_directories(data / "SMALL");
    std::filesystem::create_directories(data / "LARGE");
    std::filesystem::create_directories(data / "ONEMIB");
    for (int i = 0; i < smallFiles; ++i) {
        writeBytes(data / "SMALL" / ("f" + std::to_string(i) + ".bin"), 16 * 1024,
                   static_cast<unsigned>(i));
    }
    // Shifting by 20 turns MiB into bytes: the default 1024 gives 1 GiB.
    writeBytes(data / "LARGE" / "large.bin", largeMib << 20, 3);
    // A one-MiB set, the small side of the peak-memory comparison.
    writeBytes(data / "ONEMIB" / "large.bin", 1 << 20, 3);
    quorin::test::writeFile(root / "password", kPassword + "\n");
    quorin::test::ServiceProcess service(
        {"--data", data.string(), "--password-file", (root / "password").string(), "--ca-out",
         (root / "ca.pem").string()},
        root / "service.log");
    const std::string ca = (root / "ca.pem").string();
    const std::string store = (root / "store").string();

    // Empties and recreates a folder under root, so every run writes into an empty folder.
    const auto fresh = [&root](const std::string& name) {
        const auto folder = root / name;
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        return folder;
    };

    // Warm the digest cache of the service for both sides.
    fetchInChild(self, {service.baseUrl(), "SMALL", fresh("warm").string(), ca, store});
    const ChildRun ours =
        fetchInChild(self, {service.baseUrl(), "SMALL", fresh("small").string(), ca, store});
    // Per-file curl runs fetch the same files over the same service and CA as the measured run.
    const double curl = curlEach(service.baseUrl(), ca, "SMALL", smallFiles, fresh("curl-small"));
    std::printf("%d x 16 KiB: DownloadFiles %.2f s, curl per file %.2f s, speed-up %.2fx (target >= 3)\n",
                smallFiles, ours.seconds, curl, curl / ours.seconds);

    // A warm-up for the large set; its copy is removed at once to free disk space.
    fetchInChild(self, {service.baseUrl(), "LARGE", fresh("warm-large").string(), ca, store});
    std::filesystem::remove_all(root / "warm-large");
    const ChildRun large =
        fetchInChild(self, {service.baseUrl(), "LARGE", fresh("large").string(), ca, store});
    // Each large copy is deleted before the next is written, so at most one sits on disk besides
    // the data.
    std::filesystem::remove_all(root / "large");
    const double curlMd5 = curlAndMd5sum(service.baseUrl() + "/dl/file/LARGE/large.bin", ca,
                                         fresh("curl-large"));
    std::filesystem::remove_all(root / "curl-large");
    std::printf("1 x %llu MiB: DownloadFiles %.2f s, curl -o + md5sum %.2f s, ratio %.3f (target <= 0.9)\n",
                static_cast<unsigned long long>(largeMib), large.seconds, curlMd5,
                large.seconds / curlMd5);

    const ChildRun small =
        fetchInChild(self, {service.baseUrl(), "ONEMIB", fresh("onemib").string(), ca, store});
    std::printf("peak memory: 1 MiB set %ld KiB, %llu MiB set %ld KiB, difference %ld KiB (target <= 5120)\n",
                small.peakKib, static_cast<unsigned long long>(largeMib), large.peakKib,
                large.peakKib - small.peakKib);
    return 0;
}
