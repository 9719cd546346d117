// Extraction on several threads against extraction on one: the same archive, extracted into the
// same folder once with each, must leave the same files (bytes, modes, times), throw the same
// failure and send the same reports. The serial run is itself checked against what the archive
// holds, so that both cannot be wrong alike.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

#include "support/zip/zip_extractor.h"
#include "tests/support/recording_monitor.h"
#include "tests/support/zip/archive_builder.h"
#include "tests/test_util/small_file_system.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::common::cloud {
namespace {

namespace fs = std::filesystem;
using test::ArchiveBuilder;
using test::EntryOptions;
using test::readFile;
using test::Report;

constexpr unsigned kThreads = 4;  // more than the entries' order would ever need on two cores
constexpr std::int64_t kLatestEntryTime = 1'600'000'000;  // the archives' entries are of 2020

// What a folder holds at one path, as far as extraction decides it.
struct Item {
    fs::file_type type = fs::file_type::none;
    std::size_t size = 0;
    std::uint32_t crc = 0;  // of the content, or of a link's target text
    unsigned mode = 0;
    // Files only, and -1 for a file left with the time it was written (a failed one): set from
    // the entry, it lies in the past of the archive's entries.
    std::int64_t mtime = 0;

    bool operator==(const Item&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Item& item) {
        return out << "{type " << static_cast<int>(item.type) << ", " << item.size << " bytes, crc "
                   << item.crc << ", mode " << std::oct << item.mode << std::dec << ", mtime "
                   << item.mtime << "}";
    }
};

using Snapshot = std::map<std::string, Item>;

Snapshot snapshot(const fs::path& root) {
    Snapshot items;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0) {
            ADD_FAILURE() << "cannot stat " << entry.path();
            continue;
        }
        Item item;
        item.type = entry.symlink_status().type();
        item.mode = status.st_mode & 07777;
        if (item.type == fs::file_type::regular) {
            const std::string content = readFile(entry.path());
            item.size = content.size();
            item.crc = test::crcOf(content);
            item.mtime = status.st_mtim.tv_sec < kLatestEntryTime ? status.st_mtim.tv_sec : -1;
        } else if (item.type == fs::file_type::symlink) {
            item.crc = test::crcOf(fs::read_symlink(entry.path()).string());
        }
        items[fs::relative(entry.path(), root).string()] = item;
    }
    return items;
}

// Everything an extraction leaves behind.
struct Outcome {
    std::string failure;  // the dynamic type and message of what was thrown; empty for none
    std::vector<Report> reports;
    Snapshot files;
};

// A file entry of the archives below, and what its file must hold.
struct Content {
    std::string name;
    std::string data;
};

std::string contentFor(const std::string& name, std::size_t size) {
    std::string data = name + "\n" + test::sampleContent(size);
    data.resize(size);
    return data;
}

class ParallelExtraction : public ::testing::Test {
protected:
    // Extracts the archive into the target folder, emptied first, with `threads` threads.
    Outcome extractWith(unsigned threads, bool overwrite = true) {
        fs::create_directories(target);
        for (const auto& entry : fs::directory_iterator(target)) {
            fs::remove_all(entry.path());
        }
        const auto monitor = std::make_shared<test::RecordingMonitor>();
        Outcome outcome;
        try {
            ZipExtractor(archive, overwrite, monitor, threads).extractAll(target);
        } catch (const std::exception& error) {
            outcome.failure = std::string(typeid(error).name()) + ": " + error.what();
        }
        outcome.reports = monitor->reports;
        outcome.files = snapshot(target);
        return outcome;
    }

    // The serial outcome, and the same from several threads.
    Outcome expectSameOnThreads(bool overwrite = true) {
        const Outcome serial = extractWith(1, overwrite);
        for (const unsigned threads : {kThreads, 0u}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const Outcome parallel = extractWith(threads, overwrite);
            EXPECT_EQ(parallel.failure, serial.failure);
            EXPECT_EQ(parallel.files, serial.files);
            EXPECT_EQ(parallel.reports, serial.reports);
        }
        return serial;
    }

    test::TempDir temp;
    const fs::path archive = temp / "archive.zip";
    const fs::path target = temp / "target";
};

// 200 files, stored and deflated, in folders shared by many of them and nested up to three deep,
// with folder entries before and after their files, modes, times, empty files and files large
// enough to report batches.
std::vector<Content> addManyFiles(ArchiveBuilder& builder) {
    std::vector<Content> files;
    for (int i = 0; i < 200; ++i) {
        std::string folder;
        if (i % 4 != 0) {
            folder = "dir" + std::to_string(i % 5) + "/";
        }
        if (i % 3 == 0) {
            folder += "sub" + std::to_string(i % 2) + "/deeper/";
        }
        if (i == 20) {
            builder.add("dir0/", "");  // before most of its files
        }
        const std::string name = folder + "file" + std::to_string(i) + ".bin";
        const std::size_t size = i % 25 == 0  ? 1'700'000
                                 : i % 7 == 0 ? 0
                                              : 500 + 997 * static_cast<std::size_t>(i % 13);
        EntryOptions options;
        options.deflate = i % 2 == 0;
        if (i % 5 == 0) {
            options.unixMode = 0100755;
        }
        options.day = 1 + i % 28;
        options.minute = i % 60;
        files.push_back({name, contentFor(name, size)});
        builder.add(name, files.back().data, options);
    }
    builder.add("dir1/sub1/deeper/", "").add("empty/folder/", "");
    return files;
}

TEST_F(ParallelExtraction, ManyFilesInSharedFoldersComeOutAsFromOneThread) {
    std::vector<Content> files;
    {
        ArchiveBuilder builder(archive);
        files = addManyFiles(builder);
    }
    const Outcome serial = expectSameOnThreads();
    EXPECT_EQ(serial.failure, "");
    std::int64_t total = 0;
    for (const auto& [name, data] : files) {
        SCOPED_TRACE(name);
        ASSERT_EQ(serial.files.count(name), 1u);
        EXPECT_EQ(serial.files.at(name).size, data.size());
        EXPECT_EQ(serial.files.at(name).crc, test::crcOf(data));
        EXPECT_NE(serial.files.at(name).mtime, -1);
        total += static_cast<std::int64_t>(data.size());
    }
    EXPECT_EQ(serial.files.at("sub0/deeper/file0.bin").mode & 0100, 0100u);
    EXPECT_EQ(serial.files.at("dir1/file1.bin").mode & 0100, 0u);
    EXPECT_EQ(serial.files.at("empty/folder").type, fs::file_type::directory);

    // The byte count only grows and ends at the total, with every file's end reported.
    std::int64_t last = 0;
    std::size_t progress = 0;
    for (const Report& report : serial.reports) {
        if (report.kind == Progress) {
            ++progress;
            EXPECT_GE(report.now, last) << report;
            EXPECT_EQ(report.total, total) << report;
            last = report.now;
        }
    }
    EXPECT_EQ(last, total);
    // 200 ends, and for the eight files of 1.7 MB each two batches.
    EXPECT_EQ(progress, 200u + 8u * 2u);
}

// A bad entry among many: the one thread extraction stops at, the parallel one stops at too,
// whichever worker meets its bad entry first.
TEST_F(ParallelExtraction, TheFirstBadEntryInArchiveOrderIsTheOneReported) {
    const std::string large = test::sampleContent(1'500'000);
    const std::string deflatedLarge = test::deflateWhole(large);
    const std::string zeros(4 * 1024 * 1024, '\0');
    const std::string deflatedZeros = test::deflateWhole(zeros);
    const std::map<std::string, std::function<void(ArchiveBuilder&)>> bad = {
        // Fails at its end, after reporting batches.
        {"crc.bin",
         [&](ArchiveBuilder& b) {
             b.addRawDeflated("crc.bin", deflatedLarge, large.size(), test::crcOf(large) ^ 1u);
         }},
        {"bomb.bin",
         [&](ArchiveBuilder& b) {
             b.addRawDeflated("bomb.bin", deflatedZeros, 1'000'000,
                              test::crcOf(zeros.substr(0, 1'000'000)));
         }},
        {"long",
         [&](ArchiveBuilder& b) {
             EntryOptions stored;
             stored.deflate = false;
             b.add(std::string(300, 'n') + ".txt", large, stored);
         }},
        {"unsafe", [&](ArchiveBuilder& b) { b.add("dir1/../../evil.txt", "evil"); }},
    };
    struct Case {
        std::string first;
        int firstAt;
        std::string second;
        int secondAt;
        std::string failure;  // part of the failure expected
    };
    const Case cases[] = {
        {"crc.bin", 40, "bomb.bin", 100, "entry crc.bin: its CRC does not match its data"},
        {"bomb.bin", 40, "crc.bin", 100, "entry bomb.bin: it holds more than its declared"},
        {"bomb.bin", 140, "crc.bin", 141, "entry bomb.bin: it holds more than its declared"},
        {"long", 40, "crc.bin", 100, "File name too long"},
        {"crc.bin", 40, "long", 41, "entry crc.bin: its CRC does not match its data"},
        {"unsafe", 40, "crc.bin", 100, "its name leads out of the target folder"},
        {"crc.bin", 40, "unsafe", 100, "entry crc.bin: its CRC does not match its data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + " at " + std::to_string(c.firstAt) + ", " + c.second + " at " +
                     std::to_string(c.secondAt));
        {
            ArchiveBuilder builder(archive);
            for (int i = 0; i < 160; ++i) {
                if (i == c.firstAt) {
                    bad.at(c.first)(builder);
                } else if (i == c.secondAt) {
                    bad.at(c.second)(builder);
                } else {
                    const std::string name =
                        "dir" + std::to_string(i % 3) + "/good" + std::to_string(i) + ".bin";
                    EntryOptions options;
                    options.deflate = i % 10 != 0;  // stored when large: quick to make
                    builder.add(name, contentFor(name, i % 10 == 0 ? 900'000 : 3'000), options);
                }
            }
        }
        const Outcome serial = expectSameOnThreads();
        EXPECT_NE(serial.failure.find(c.failure), std::string::npos) << serial.failure;
        EXPECT_EQ(serial.files.count("dir" + std::to_string((c.firstAt - 1) % 3) + "/good" +
                                     std::to_string(c.firstAt - 1) + ".bin"),
                  1u);
        EXPECT_EQ(serial.files.count("dir" + std::to_string((c.firstAt + 2) % 3) + "/good" +
                                     std::to_string(c.firstAt + 2) + ".bin"),
                  0u);
    }
}

// Entries that meet each other's names: duplicates, a file where a later entry wants a folder,
// a folder entry for a name a file took. Order decides, so threads must not.
TEST_F(ParallelExtraction, EntriesSharingNamesEndAsInArchiveOrder) {
    const std::string big = test::sampleContent(2'000'000);
    struct Case {
        const char* what;
        std::function<void(ArchiveBuilder&)> add;
        bool overwrite;
        const char* failure;
    };
    const Case cases[] = {
        {"the later of two files replaces the earlier",
         [&](ArchiveBuilder& b) {
             b.add("same.txt", big).add("other.txt", "o").add("same.txt", "later");
         },
         true, ""},
        {"without overwrite the earlier of two files stays",
         [&](ArchiveBuilder& b) {
             b.add("same.txt", "earlier").add("other.txt", big).add("same.txt", big);
         },
         false, ""},
        {"a file where a later entry needs a folder",
         [&](ArchiveBuilder& b) { b.add("a", big).add("b", "b").add("a/inner.txt", "x"); }, true,
         "need a file and a folder of one name"},
        {"a folder entry for a file's name",
         [&](ArchiveBuilder& b) { b.add("x", "x").add("y", big).add("x/", "").add("z", "z"); },
         true, "need a file and a folder of one name"},
        {"a link entry and a file below it",
         [&](ArchiveBuilder& b) {
             b.addSymlink("link", "/tmp").add("c", big).add("link/through.txt", "x");
         },
         true, "need a file and a folder of one name"},
        {"the same file by another spelling",
         [&](ArchiveBuilder& b) { b.add("d/e", big).add("f", "f").add("./d//e", "second"); }, true,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            ArchiveBuilder builder(archive);
            c.add(builder);
            for (int i = 0; i < 10; ++i) {
                EntryOptions options;
                options.deflate = false;
                builder.add("after" + std::to_string(i), big, options);
            }
        }
        const Outcome serial = expectSameOnThreads(c.overwrite);
        if (*c.failure == '\0') {
            EXPECT_EQ(serial.failure, "");
        } else {
            EXPECT_NE(serial.failure.find(c.failure), std::string::npos) << serial.failure;
        }
    }
}

// A full disk stops the extraction at the entry that does not fit, even though entries after it,
// written ahead, took space meanwhile.
TEST_F(ParallelExtraction, AFullDiskStopsAtTheSameEntry) {
    test::SmallFileSystem disk(target, 2 * 1024 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.skipReason();
    }
    {
        ArchiveBuilder builder(archive);
        for (int i = 0; i < 12; ++i) {
            const std::string name = "part" + std::to_string(i) + ".bin";
            builder.add(name, contentFor(name, 300'000));
        }
    }
    const Outcome serial = expectSameOnThreads();
    EXPECT_NE(serial.failure.find("No space left on device"), std::string::npos) << serial.failure;
    EXPECT_EQ(serial.files.count("part0.bin"), 1u);
    EXPECT_EQ(serial.files.count("part11.bin"), 0u);
}

// Files written ahead are made on the target folder's file system; a folder below it that is
// another file system cannot take them, and its entries are written where they go.
TEST_F(ParallelExtraction, AFolderOnAnotherFileSystemGetsItsFilesAllTheSame) {
    const std::string big = test::sampleContent(1'000'000);
    test::SmallFileSystem mounted(target / "mounted", 16 * 1024 * 1024);
    if (!mounted.mounted()) {
        GTEST_SKIP() << mounted.skipReason();
    }
    {
        ArchiveBuilder builder(archive);
        for (int i = 0; i < 6; ++i) {
            builder.add("before" + std::to_string(i), big)
                .add("mounted/in" + std::to_string(i), big);
        }
    }
    for (const unsigned threads : {kThreads, 1u}) {
        SCOPED_TRACE(threads);
        const auto monitor = std::make_shared<test::RecordingMonitor>();
        fs::remove_all(target / "before0");
        fs::remove_all(target / "mounted/in5");
        ZipExtractor(archive, true, monitor, threads).extractAll(target);
        for (int i = 0; i < 6; ++i) {
            EXPECT_TRUE(readFile(target / ("before" + std::to_string(i))) == big);
            EXPECT_TRUE(readFile(target / ("mounted/in" + std::to_string(i))) == big);
        }
        EXPECT_EQ(monitor->reports.back(),
                  (Report{Progress, 12'000'000, 12'000'000, "mounted/in5"}));
    }
}

// The number of threads of this process, as the kernel counts them.
int threadsNow() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

class ThreadCountingMonitor : public ProgressMonitor {
public:
    bool progress(ProgressKind, std::int64_t, std::int64_t, std::string) override {
        most = std::max(most, threadsNow());
        return true;
    }
    int most = 0;
};

// One thread asked for, or one file to write, starts no other thread; more start their workers.
TEST_F(ParallelExtraction, OtherThreadsOnlyWhenAskedForAndUseful) {
    {
        ArchiveBuilder builder(archive);
        for (int i = 0; i < 200; ++i) {  // more than are ever written ahead at once
            builder.add("f" + std::to_string(i), "content");
        }
    }
    const fs::path single = temp / "single.zip";
    ArchiveBuilder(single).add("folder/", "").add("folder/only.txt", "one");
    const int before = threadsNow();
    ASSERT_GT(before, 0);
    struct Case {
        fs::path archive;
        unsigned threads;
        bool more;
    };
    for (const auto& [path, threads, more] :
         {Case{archive, 1, false}, Case{single, kThreads, false}, Case{archive, kThreads, true}}) {
        SCOPED_TRACE(path.filename().string() + " on " + std::to_string(threads));
        const auto monitor = std::make_shared<ThreadCountingMonitor>();
        ZipExtractor(path, true, monitor, threads).extractAll(target);
        if (more) {
            EXPECT_GT(monitor->most, before);
        } else {
            EXPECT_EQ(monitor->most, before);
        }
    }
    EXPECT_EQ(threadsNow(), before);
}

}  // namespace
}  // namespace quorin::common::cloud
