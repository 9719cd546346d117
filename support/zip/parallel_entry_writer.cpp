/*
 * Carries out the parallel writer through one mutex and two condition variables over one slot per
 * entry. Workers loop claim, write, finish: claim hands out the next wanted file entry inside the
 * window starting at position_, write publishes an unnamed file in the slot and appends a byte
 * count per batch, and finish records Written or GivenUp. take and skip move position_ forward and
 * wake the workers; take waits on progressed_, names the file, reports the counts on its own
 * thread and moves the file out. failedAt_ and stopping_ make every later entry unwanted.
 */
#include "support/zip/parallel_entry_writer.h"

#include <unzip.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/utf8_path.h"
#include "support/zip/zip_archive.h"

namespace quorin::common::cloud::zip {
namespace {

struct ArchiveCloser {
    // Closes the worker's own archive handle when work() leaves.
    void operator()(void* archive) const { unzClose(archive); }
};

}  // namespace

ParallelEntryWriter::ParallelEntryWriter(const std::filesystem::path& archivePath,
                                         std::span<const ZipEntry> entries,
                                         const platform::ContainedFolder& target, bool overwrite,
                                         unsigned threads)
    : archivePath_(archivePath),
      entries_(entries),
      target_(target),
      overwrite_(overwrite),
      slots_(entries.size()),
      running_(threads) {
    workers_.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i) {
            workers_.emplace_back([this] { work(); });
        }
    } catch (const std::system_error&) {
        // Fewer workers, or none: whatever is not written ahead is written by the taking thread.
        const std::lock_guard lock(mutex_);
        // running_ began at threads; subtracting the threads never started keeps settled() from
        // waiting on them, so 4 asked and 1 started leaves 1.
        running_ -= threads - static_cast<unsigned>(workers_.size());
    }
}

ParallelEntryWriter::~ParallelEntryWriter() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the lock so no worker misses it between its check and its wait; the jthreads,
        // destroyed first as the last member, are then joined.
        stopping_ = true;
    }
    workAvailable_.notify_all();
}

std::optional<platform::OutputFile> ParallelEntryWriter::take(
    std::size_t index, const std::function<void(std::uint64_t written)>& afterBatch) {
    std::unique_lock lock(mutex_);
    // Lets claim hand out entries up to index + kWindow - 1, so workers held by a full window
    // wake.
    position_ = index;
    workAvailable_.notify_all();
    Slot& slot = slots_[index];
    bool named = false;
    for (;;) {
        if (slot.state == State::GivenUp) {
            break;
        }
        // The batch branch comes before the Written branch, so every count is reported before the
        // file is answered.
        if (!named && slot.file) {
            const platform::OutputFile& file = *slot.file;
            lock.unlock();  // naming and reporting need no lock: the worker only writes the file
            named = name(index, file);
            lock.lock();
            if (!named) {
                slot.wanted = false;  // its worker stops at the next batch
                break;
            }
        } else if (named && !slot.batches.empty()) {
            // Taking the whole vector under the lock and reporting with it released lets the
            // worker keep pushing counts meanwhile.
            const std::vector<std::uint64_t> due = std::exchange(slot.batches, {});
            lock.unlock();
            for (const std::uint64_t written : due) {
                afterBatch(written);
            }
            lock.lock();
        } else if (named && slot.state == State::Written) {
            break;
        } else if (settled(index)) {
            // A Waiting slot with no workers left, or one past a failure, would otherwise be
            // waited on forever.
            break;  // never to be claimed
        } else {
            progressed_.wait(lock);
        }
    }
    slot.wanted = false;
    std::optional<platform::OutputFile> file;
    // A worker still writing keeps its file and discards it itself.
    if (slot.state == State::Written || slot.state == State::GivenUp) {
        // A Working slot keeps its file: wanted is now false, so finish sees it unwanted and
        // discards it.
        file = std::exchange(slot.file, std::nullopt);
    }
    // A written file that was never named is dropped here with `file`.
    if (!named || slot.state != State::Written) {
        return std::nullopt;
    }
    return file;
}

void ParallelEntryWriter::skip(std::size_t index) {
    // Declared outside the lock so the file is destroyed after the mutex is released.
    std::optional<platform::OutputFile> discarded;
    {
        const std::lock_guard lock(mutex_);
        position_ = index;
        Slot& slot = slots_[index];
        slot.wanted = false;
        if (slot.state == State::Written || slot.state == State::GivenUp) {
            discarded = std::exchange(slot.file, std::nullopt);
        }
    }
    workAvailable_.notify_all();
}

void ParallelEntryWriter::work() {
    try {
        // Each worker needs its own handle, since the current entry is kept per handle.
        const std::unique_ptr<void, ArchiveCloser> archive(openZipArchive(archivePath_));
        if (archive) {
            const BatchBuffer buffer;
            while (const auto index = claim()) {
                bool written = false;
                bool failed = false;
                try {
                    written = write(archive.get(), buffer.span(), *index);
                } catch (const NotWanted&) {
                    // Given up without a failure of its own.
                } catch (...) {
                    // finish turns this into failedAt_ only while the entry is still wanted.
                    failed = true;  // the taking thread meets it again and reports it
                }
                finish(*index, written, failed);
            }
        }
    } catch (const std::exception&) {
        // No buffer or no lock: this worker ends, and its entries to come are left to the others.
    }
    const std::lock_guard lock(mutex_);
    // Once running_ reaches 0, settled() tells take that Waiting slots will not be claimed.
    --running_;
    progressed_.notify_all();
}

std::optional<std::size_t> ParallelEntryWriter::claim() {
    std::unique_lock lock(mutex_);
    for (;;) {
        while (next_ < entries_.size() &&
               (isFolderName(entries_[next_].name) || !slots_[next_].wanted)) {
            ++next_;
        }
        if (stopping_ || next_ >= entries_.size() || next_ > failedAt_) {
            return std::nullopt;
        }
        // With position_ 10 and kWindow 128, entries up to 137 are claimed; 138 waits until
        // position_ moves.
        if (next_ < position_ + kWindow) {
            slots_[next_].state = State::Working;
            return next_++;
        }
        workAvailable_.wait(lock);
    }
}

bool ParallelEntryWriter::write(void* archive, std::span<char> buffer, std::size_t index) {
    const ZipEntry& entry = entries_[index];
    const std::filesystem::path relative = platform::pathFromUtf8(entry.name);
    if (!overwrite_ && target_.isOccupied(relative)) {
        // finish records this as GivenUp, so take answers nothing and the caller handles the
        // entry.
        return false;
    }
    if (unzGoToFilePos64(archive, &entry.position) != UNZ_OK) {
        throw InternalZipError();
    }
    EntryData data(archive, entry);
    platform::OutputFile made = target_.createUnnamedFile(relative, ownerExecutable(entry.info));
    platform::OutputFile* file = nullptr;
    {
        const std::lock_guard lock(mutex_);
        // Checked after making the file: if the entry became unwanted meanwhile, `made` is dropped
        // here and no slot ever holds it.
        if (unwanted(index)) {
            throw NotWanted();
        }
        // Nothing moves the file out while the state is Working, so this pointer stays valid for
        // the copy.
        file = &slots_[index].file.emplace(std::move(made));
    }
    progressed_.notify_all();
    // NotWanted thrown from a report ends copyEntryData and reaches work() as a give-up without
    // failure.
    copyEntryData(data, *file, buffer, [this, index](std::uint64_t written) {
        {
            const std::lock_guard lock(mutex_);
            if (unwanted(index)) {
                throw NotWanted();
            }
            slots_[index].batches.push_back(written);
        }
        progressed_.notify_all();
    });
    return true;
}

void ParallelEntryWriter::finish(std::size_t index, bool written, bool failed) {
    std::optional<platform::OutputFile> discarded;
    {
        const std::lock_guard lock(mutex_);
        Slot& slot = slots_[index];
        // Only a wanted entry's failure counts: one whose name was taken or could not be made
        // is written by the taking thread anyway.
        if (failed && slot.wanted) {
            // min keeps the earliest failure, since workers finish out of order.
            failedAt_ = std::min(failedAt_, index);
        }
        slot.state = written && !failed ? State::Written : State::GivenUp;
        if (unwanted(index)) {
            // The taking thread is past it, or never comes to it, and does not touch its file.
            discarded = std::exchange(slot.file, std::nullopt);
            slot.state = State::GivenUp;
        }
    }
    progressed_.notify_all();
}

bool ParallelEntryWriter::name(std::size_t index, const platform::OutputFile& file) const {
    try {
        // Only filesystem_error becomes false; anything else thrown leaves take.
        target_.nameFile(platform::pathFromUtf8(entries_[index].name), file);
        return true;
    } catch (const std::filesystem::filesystem_error&) {
        return false;
    }
}

bool ParallelEntryWriter::unwanted(std::size_t index) const {
    return stopping_ || index > failedAt_ || !slots_[index].wanted;
}

bool ParallelEntryWriter::settled(std::size_t index) const {
    switch (slots_[index].state) {
        case State::Written:
        case State::GivenUp:
            return true;
        case State::Waiting:
            // Nothing claims a Waiting slot once no worker remains or it lies past the earliest
            // failure.
            return running_ == 0 || index > failedAt_;
        case State::Working:
            return false;
    }
    // Reached only for a value outside the enumeration.
    return true;
}

}  // namespace quorin::common::cloud::zip
