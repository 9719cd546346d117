// Cost of DownloaderPM::progress for reports that post nothing: the common case during transfers
// (fractions closer than a ten-thousandth to the last posted one) and MD5 checks (one report per
// KiB). Target: under 150 ns per report.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "downloader/downloader_pm.h"
#include "platform/message_queue.h"

using namespace quorin::common::cloud;

namespace {

constexpr int kTotal = 1'000'000'000;  // so consecutive reports stay below the posting step

void BM_TransferProgressNotPosted(benchmark::State& state) {
    auto window = std::make_shared<quorin::platform::MessageQueue>();
    DownloaderPM monitor(window);
    int now = 0;
    for (auto _ : state) {
        now = (now + 1) % 50'000;
        benchmark::DoNotOptimize(monitor.progress(Progress, now, kTotal, std::string()));
    }
    state.counters["posted"] = static_cast<double>(window->takeAll().size());
}
BENCHMARK(BM_TransferProgressNotPosted);

void BM_Md5AdvanceNotPosted(benchmark::State& state) {
    auto window = std::make_shared<quorin::platform::MessageQueue>();
    DownloaderPM monitor(window);
    // A realistic path: long enough to live on the heap, as the checker passes it each time.
    const std::string text = "md5:///home/user/.local/share/Zelto/0123456789abcdef/setup#1.zip";
    int now = 0;
    for (auto _ : state) {
        now = (now + 1) % 50'000;
        std::string copy = text;  // the checker's own copy per report is part of the real cost
        benchmark::DoNotOptimize(monitor.progress(Notice, now, kTotal, std::move(copy)));
    }
    state.counters["posted"] = static_cast<double>(window->takeAll().size());
}
BENCHMARK(BM_Md5AdvanceNotPosted);

void BM_CancelledReport(benchmark::State& state) {
    auto window = std::make_shared<quorin::platform::MessageQueue>();
    DownloaderPM monitor(window);
    monitor.cancel();
    for (auto _ : state) {
        benchmark::DoNotOptimize(monitor.progress(Progress, 1, 2, std::string()));
    }
}
BENCHMARK(BM_CancelledReport);

}  // namespace

BENCHMARK_MAIN();
