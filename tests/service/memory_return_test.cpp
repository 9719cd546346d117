/*
 * Checks two memory helpers: QuietWatch, which is fed a running activity total at each look and
 * answers whether the load has just ebbed, and releaseFreeMemory, which must shrink the process's
 * resident size after a thread has freed many small blocks. The second check reads VmRSS from
 * /proc/self/status before and after the call.
 */
#include "service/memory_return.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorin::service {
namespace {

struct WatchCase {
    const char* what;
    std::vector<std::uint64_t> done;  // what the service did between two looks
    std::vector<bool> quiet;          // whether each look finds the load ebbed
};

TEST(QuietWatch, TellsWhenALoadHasEbbed) {
    // Each look reports quiet at most once per ebb. In "two loads", the look after 400 then 0
    // reports quiet, the next zero look does not, and the trickle of 3 after the second load
    // reports it again. The first look never reports quiet.
    const WatchCase cases[] = {
        {"an unused service", {0, 0, 0}, {false, false, false}},
        {"a steady load", {500, 480, 520, 500}, {false, false, false, false}},
        {"a load that ends", {500, 600, 0, 0}, {false, false, true, false}},
        {"health checks after a load", {2, 900, 2, 2, 2}, {false, false, true, false, false}},
        {"a load that falls away slowly", {800, 300, 199, 100}, {false, false, true, false}},
        {"two loads", {400, 0, 0, 400, 3}, {false, true, false, false, true}},
    };
    for (const WatchCase& c : cases) {
        QuietWatch watch;
        std::uint64_t activity = 0;
        for (std::size_t look = 0; look < c.done.size(); ++look) {
            // The watch receives the cumulative total, not the amount done since the last look.
            activity += c.done[look];
            EXPECT_EQ(watch.wentQuiet(activity), c.quiet[look]) << c.what << ", look " << look;
        }
    }
}

std::uint64_t residentKib() {
    std::ifstream status("/proc/self/status");
    std::string field;
    // Reads the file word by word until the "VmRSS:" label, then takes the number after it in KiB.
    while (status >> field) {
        std::uint64_t kib = 0;
        if (field == "VmRSS:" && status >> kib) {
            return kib;
        }
    }
    ADD_FAILURE() << "no VmRSS in /proc/self/status";
    return 0;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

TEST(ReleaseFreeMemory, GivesBackWhatAThreadFreed) {
    if (kOwnAllocator) {
        GTEST_SKIP() << "the address sanitizer brings its own allocator";
    }
    // Small blocks freed on a connection thread, behind one still in use, stay with its arena
    // as the service's TLS buffers did after a load.
    constexpr std::size_t kBlock = 8 * 1024;
    // 40 MiB in 8 KiB blocks is 5120 blocks; each is filled so its pages really become resident.
    constexpr std::size_t kBlocks = 40 * 1024 * 1024 / kBlock;
    std::unique_ptr<char[]> keeper;
    std::thread([&] {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (std::size_t i = 0; i < kBlocks; ++i) {
            blocks.emplace_back(new char[kBlock]);
            std::fill_n(blocks.back().get(), kBlock, static_cast<char>(i));
        }
        // The keeper is allocated after all the blocks and survives the thread. The blocks are
        // freed as the vector is destroyed at the end of the lambda, leaving them free behind a
        // block still in use.
        keeper.reset(new char[kBlock]);
        keeper[0] = 1;
    }).join();
    const std::uint64_t before = residentKib();
    releaseFreeMemory();
    const std::uint64_t after = residentKib();
    // At least 20 MiB of the roughly 40 MiB freed must leave the resident set.
    EXPECT_GE(before, after + 20 * 1024)
        << "resident before " << before << " KiB, after " << after << " KiB";
}

}  // namespace
}  // namespace quorin::service
