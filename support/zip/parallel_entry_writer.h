#pragma once

// Writes the data of an archive's file entries on threads of their own, ahead of the thread that
// extracts the archive in order: each worker inflates entries through an archive handle of its
// own into files that have no name yet (ContainedFolder::createUnnamedFile). The extracting
// thread takes the entries one by one, in archive order: it names an entry's file as soon as it
// exists, then reports its batches as they are written, as a serial extraction creates the file
// and then writes it. Every name, folder, time and report is made by the extracting thread at the
// entry's turn, so the folder and the reports end up as one thread extracting entry after entry
// leaves them, and the file of an entry after a failing one never shows.
//
// An entry that cannot be written ahead (damaged data, a full disk, a name that cannot be made,
// a file system without unnamed files, anything) is given up: take() answers nothing and the
// extracting thread writes that entry itself, meeting the failure the way a serial extraction
// does. Entries after a failed one are not started, and work on them stops at the next batch, as
// does all work when the writer goes.
//
// At most kWindow entries beyond the one being taken are written ahead, which bounds the unnamed
// files held open.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/contained_folder.h"
#include "support/zip/zip_entry.h"

namespace quorin::common::cloud::zip {

class ParallelEntryWriter {
public:
    static constexpr std::size_t kWindow = 128;

    // Starts `threads` workers on the file entries among `entries` (folder entries are left to
    // the caller), each opening the archive at `archivePath` for itself. Without `overwrite`, an
    // entry whose name is taken is not written ahead. `entries` and `target` must outlive the
    // writer.
    ParallelEntryWriter(const std::filesystem::path& archivePath, std::span<const ZipEntry> entries,
                        const platform::ContainedFolder& target, bool overwrite, unsigned threads);
    ParallelEntryWriter(const ParallelEntryWriter&) = delete;
    ParallelEntryWriter& operator=(const ParallelEntryWriter&) = delete;
    // Stops the workers and discards every file not taken.
    ~ParallelEntryWriter();

    // Names the file of the file entry at `index` once it is made (ContainedFolder::nameFile),
    // waits until it is written whole and answers it, still open. Meanwhile, on this thread,
    // `afterBatch` gets the entry's byte count after each batch written (copyEntryData), from the
    // first on. Nothing when the entry could not be written ahead or named; a file that was named
    // may then stay at its name, as far as it got. Entries are taken in rising order.
    std::optional<platform::OutputFile> take(
        std::size_t index, const std::function<void(std::uint64_t written)>& afterBatch);
    // The file entry at `index` is not wanted (its name is taken); whatever was written of it goes.
    void skip(std::size_t index);

private:
    enum class State { Waiting, Working, Written, GivenUp };
    struct Slot {
        State state = State::Waiting;
        bool wanted = true;
        std::vector<std::uint64_t> batches;  // bytes written after each batch, not yet reported
        // Made by the worker and kept in place while it writes: the taking thread names it
        // meanwhile. Taken out only once the worker is done with it.
        std::optional<platform::OutputFile> file;
    };
    // Thrown out of a batch report when the entry is no longer wanted.
    struct NotWanted {};

    void work();
    // The next entry to write ahead, waiting while the window is full; nothing once there is no
    // more to do.
    std::optional<std::size_t> claim();
    // Writes the entry at `index` into its slot's file; false when its name is taken and it is
    // not to be replaced.
    bool write(void* archive, std::span<char> buffer, std::size_t index);
    void finish(std::size_t index, bool written, bool failed);
    // Names the file of the entry at `index`; false when that fails.
    bool name(std::size_t index, const platform::OutputFile& file) const;
    // Under the lock: whether work on the entry at `index` is of no more use.
    bool unwanted(std::size_t index) const;
    // Under the lock: whether nothing more will happen to the slot at `index`.
    bool settled(std::size_t index) const;

    const std::filesystem::path archivePath_;
    const std::span<const ZipEntry> entries_;
    const platform::ContainedFolder& target_;
    const bool overwrite_;

    std::mutex mutex_;
    std::condition_variable workAvailable_;  // workers wait for the window or the end
    std::condition_variable progressed_;     // the taking thread waits for batches and results
    std::vector<Slot> slots_;
    std::size_t next_ = 0;      // the next entry to claim
    std::size_t position_ = 0;  // the entry being taken: the window starts there
    std::size_t failedAt_ = std::numeric_limits<std::size_t>::max();
    unsigned running_ = 0;  // workers not yet ended
    bool stopping_ = false;

    std::vector<std::jthread> workers_;  // last: joined before everything they use goes
};

}  // namespace quorin::common::cloud::zip
