#pragma once

// Unpacks the set's archives while the rest of it still downloads, so that once the last byte is
// in, only what is left remains to unpack.
//
// Each archive is extracted as soon as it is accepted, into a staging folder beside the download
// folder laid out as the installer folder will be; the delivery then moves that folder into
// place as the installer folder (MoveInInstallerFolder) and delivers only what was not staged.
// Nothing reaches the desktop before the delivery: a run that pauses or ends early leaves at
// most the staging folder, which it removes, or the next run does.
//
// Staging is an offer, never a duty: an archive that was not extracted whole (damaged, a full
// disk, the run stopping) is left to the delivery, which extracts it again and reports its
// failure as for any archive. One thread of its own extracts one archive at a time, with the
// extractor's usual writers (one per core).

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/owned_folder.h"

namespace quorin::common::cloud {

class StagedExtraction {
public:
    // Removes whatever stands at `name` in `temp` (an earlier run's staging folder), makes it
    // anew, owner-only, and starts the thread. Throws what OwnedFolder::remove and makeChild
    // throw.
    StagedExtraction(const platform::OwnedFolder& temp, const std::string& name);
    StagedExtraction(const StagedExtraction&) = delete;
    StagedExtraction& operator=(const StagedExtraction&) = delete;
    // Drops the archives still queued, waits for the one under way (an extraction cannot be
    // stopped midway) and removes the staging folder, unless it was moved away.
    ~StagedExtraction();

    // Queues the file at `path` (UTF-8) when its name ends in ".zip". Safe from any thread.
    void add(const std::string& path);

    struct Staged {
        std::filesystem::path folder;
        std::set<std::string> archives;  // file names, each extracted whole into `folder`
    };
    // Waits until every queued archive is extracted or left; nothing is added after it.
    Staged finish();

private:
    void work();
    void extract(const std::filesystem::path& archive);

    const platform::OwnedFolder& temp_;
    const std::string name_;
    std::filesystem::path folder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::filesystem::path> queue_;
    bool extracting_ = false;
    bool stopping_ = false;
    std::set<std::string> staged_;  // touched by the thread only until finish() has joined it
    std::thread thread_;           // last: it starts once everything above is made
};

}  // namespace quorin::common::cloud
