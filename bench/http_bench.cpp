// HTTPS transport figures, against the scripted loopback test server:
//  1. a large download through HttpConnection::execute into a file, side by side with
//     `curl -o` on the same URL (target: at least 0.9x curl's throughput);
//  2. sequential small GETs through fresh HttpConnections with the process-wide share handle
//     on and off (target: on takes at most half the time of off).
//
//   http_bench [DOWNLOAD_MIB] [SMALL_GETS]     (defaults 1024 and 2000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "http/curl_environment.h"
#include "http/http_connection.h"
#include "platform/program_folder.h"
#include "tests/http/test_https_server.h"
#include "tests/test_util/run_program.h"

namespace {

using namespace quorin::common::cloud;
using Clock = std::chrono::steady_clock;

// A handler that writes each body chunk to a file and sets ok only when the transfer completes.
class FileWriter : public HttpHandler {
public:
    explicit FileWriter(const std::filesystem::path& path) : out_(path, std::ios::binary) {}
    bool progress(ProgressKind, std::int64_t, std::int64_t, std::string) override { return true; }
    void onHeaders(std::shared_ptr<HttpResponse>) override {}
    // Writes each chunk as it arrives and returns true for every chunk.
    bool onData(std::shared_ptr<std::vector<unsigned char>> chunk) override {
        out_.write(reinterpret_cast<const char*>(chunk->data()),
                   static_cast<std::streamsize>(chunk->size()));
        return true;
    }
    // ok is the only success signal timeExecute checks.
    void onComplete() override { ok = true; }
    void onError(std::string message) override { std::fprintf(stderr, "error: %s\n", message.c_str()); }
    void onAborted(std::string) override {}
    bool ok = false;

private:
    std::ofstream out_;
};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times creating one connection and executing one request, so connection set-up is counted as it
// is for curl.
double timeExecute(const std::string& base, const std::string& path, const std::filesystem::path& file) {
    const auto start = Clock::now();
    auto handler = std::make_shared<FileWriter>(file);
    HttpConnection connection(base);
    connection.execute(std::make_shared<HttpRequest>(path, handler));
    const double seconds = secondsSince(start);
    // A download that did not complete ends the bench rather than reporting its time.
    if (!handler->ok) {
        std::exit(1);
    }
    return seconds;
}

double timeCurl(const quorin::test::TestHttpsServer& server, const std::string& path,
                const std::filesystem::path& file) {
    const auto start = Clock::now();
    const auto result = quorin::test::runProgram(
        "/usr/bin/curl",
        {"-sS", "--fail", "--cacert", server.caFile().string(), "-o", file.string(), server.url(path)},
        std::filesystem::temp_directory_path());
    const double seconds = secondsSince(start);
    if (result.exitCode != 0) {
        std::fprintf(stderr, "curl failed: %s\n", result.standardError.c_str());
        std::exit(1);
    }
    return seconds;
}

// Each GET uses a fresh HttpConnection, so any reuse between iterations can come only from the
// process-wide sharing that main turns on and off.
double timeSmallGets(const quorin::test::TestHttpsServer& server, int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        // The body goes to /dev/null; only the request time matters.
        auto handler = std::make_shared<FileWriter>("/dev/null");
        HttpConnection connection(server.baseUrl());
        connection.execute(std::make_shared<HttpRequest>("/small", handler));
    }
    return secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int gets = argc > 2 ? std::atoi(argv[2]) : 2000;
    // Puts the test CA in the program folder as trusted-roots.pem, overwriting any earlier copy.
    std::filesystem::copy_file(quorin::test::TestCa::shared().caFile(),
                               quorin::platform::programFolder() / "trusted-roots.pem",
                               std::filesystem::copy_options::overwrite_existing);
    quorin::test::Routes routes;
    // Shifting by 20 gives bytes: the default 1024 MiB is 1 GiB.
    routes["/big"] = quorin::test::Route{.bodySize = mib << 20};
    routes["/small"] = quorin::test::Route{.bodySize = 16 * 1024};
    const quorin::test::TestHttpsServer server(routes);
    const auto file = std::filesystem::temp_directory_path() / "http_bench.bin";

    // Starting high lets the first round's times replace these through min.
    double ours = 1e9;
    double curl = 1e9;
    // The two sides alternate over two rounds, and each keeps its best time.
    for (int round = 0; round < 2; ++round) {
        ours = std::min(ours, timeExecute(server.baseUrl(), "/big", file));
        curl = std::min(curl, timeCurl(server, "/big", file));
    }
    std::filesystem::remove(file);
    // curl / ours is our throughput over curl's: ours 2.0 s against curl's 1.8 s gives 0.9.
    std::printf("download %llu MiB: execute %.1f MiB/s, curl -o %.1f MiB/s, ratio %.3f (target >= 0.9)\n",
                static_cast<unsigned long long>(mib), static_cast<double>(mib) / ours,
                static_cast<double>(mib) / curl, curl / ours);

    const double shared = timeSmallGets(server, gets);
    // Shared runs first, then unshared, and sharing is restored afterwards.
    setConnectionSharing(false);
    const double unshared = timeSmallGets(server, gets);
    setConnectionSharing(true);
    std::printf("%d x 16 KiB GETs: shared %.2f s, unshared %.2f s, ratio %.3f (target <= 0.5)\n",
                gets, shared, unshared, shared / unshared);
    return 0;
}
