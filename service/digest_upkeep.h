#pragma once

// Keeps the digests of the served files current without waiting for a listing to ask, so the
// first customer after a start or a change finds them ready. When it starts, every file set is
// looked at and files without current digests are queued (digests kept for files that are no
// longer served are dropped); then the data folder and each set folder in it are watched: a
// file written, moved in or touched is queued again, a removed one forgotten, a new set folder
// watched and looked at. Listings still check every file's identity themselves, so a change this
// misses costs a wait, never a wrong digest.
//
// The same changes go to the listings (ListingCache): a change in a set's folder or of its
// overrides file makes a new listing of that set, and one of a file that listings reach
// through links makes new listings of those. Each folder watched is told to them too: where
// none is, they look at the sets' files themselves.

#include <optional>
#include <set>
#include <string>

#include "service/digest_store.h"
#include "service/file_sets.h"
#include "service/file_watcher.h"

namespace quorin::service {

class DigestUpkeep {
  public:
    // Looks at every set before it returns; follows changes until it is destroyed.
    DigestUpkeep(FileSets& sets, DigestStore& store);

  private:
    void follow(const WatchEvent& event);
    void followInRoot(const WatchEvent& event);
    void followInSet(const WatchEvent& event);
    // `folder` relative to the data folder; empty: the data folder itself.
    void watch(const std::string& folder);
    // The number of files queued.
    std::size_t lookAtSet(const std::string& refid, std::set<std::string>* seen);
    std::size_t lookAtAll(std::set<std::string>* seen);
    bool queueIfStale(const FoundFile& file);

    FileSets& sets_;
    DigestStore& store_;
    std::optional<FileWatcher> watcher_;  // none when the system cannot watch files
};

}  // namespace quorin::service
