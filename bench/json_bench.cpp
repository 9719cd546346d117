// Cost of Reader::read on a file-set listing of 10,000 files, the largest reply the service sends,
// from stream to object and back to free memory. Target: well under 50 ms per listing.
// A small error reply shows the fixed cost of one read.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>

#include "support/json/elements.h"
#include "support/json/reader.h"

namespace {

// {"fileset":[{"name":...,"url":...,"length":...,"md5":...}, ...]} with realistic field sizes.
std::string fileSetListing(int files) {
    std::string text = "{\"fileset\":[";
    char entry[512];
    for (int i = 0; i < files; ++i) {
        std::snprintf(entry, sizeof entry,
                      "%s\n  {\"name\":\"product-part-%05d.zip\","
                      "\"url\":\"https://cdn.quorin.example/products/4f1c9a2e/files/"
                      "product-part-%05d.zip?expires=1735689600&signature=9b2f61d0c4e8a7\","
                      "\"length\":%d,\"md5\":\"%032x\"}",
                      i == 0 ? "" : ",", i, i, 1'000'000 + 7919 * i, static_cast<unsigned>(i));
        text += entry;
    }
    text += "\n]}";
    return text;
}

void BM_ReadFileSetListing(benchmark::State& state) {
    const std::string text = fileSetListing(10'000);
    {
        std::istringstream stream(text);
        json::Object reply;
        json::Reader::read(reply, stream);
        const json::Array& files = std::as_const(reply)["fileset"];
        if (files.size() != 10'000) {
            state.SkipWithError("the listing does not hold 10,000 files");
            return;
        }
    }
    for (auto _ : state) {
        std::istringstream stream(text);
        json::Object reply;
        json::Reader::read(reply, stream);
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadFileSetListing)->Unit(benchmark::kMillisecond);

void BM_ReadErrorReply(benchmark::State& state) {
    const std::string text = R"({"token":"REFID_UNKNOWN","message":"Unknown reference id"})";
    for (auto _ : state) {
        std::istringstream stream(text);
        json::Object reply;
        json::Reader::read(reply, stream);
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_ReadErrorReply);

}  // namespace

BENCHMARK_MAIN();
