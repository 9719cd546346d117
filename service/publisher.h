#pragma once

// The file sets of a data folder as a static tree that any HTTPS server can serve to the
// downloader in the service's place (packaging/nginx/quorin-file-sets.conf does), its files
// also from a CDN or object store:
//
//   OUT/listings/<refid>.json     the listing, byte for byte the body the service answers on
//                                 /dl/files for <refid>, with the URLs FileSets lists (relative
//                                 "/dl/file/<refid>/<escaped name>", or the file base URL's)
//   OUT/listings/<refid>.json.sig with a signer: the listing's signature document (see
//                                 listing_signer.h), served at /dl/files.sig
//   OUT/dl/file/<refid>/<name>    each listed file that the set holds, under its plain name: the
//                                 listed URL carries the name percent-escaped, and a server
//                                 decodes the path before it maps it to a file
//
// Every file set of the data folder (FileSets::exists) is published; an entry that only the
// overrides file lists has no file to publish and keeps the URL it was given.
//
// Contract of publish():
//   - OUT and the data folder must not lie inside each other (PublishError). OUT is made when
//     missing.
//   - Every set is listed (FileSets::list) before anything is written, so a set whose overrides
//     file is bad fails the publish (OverridesError) with OUT unchanged.
//   - OUT/listings and OUT/dl/file belong to the publisher: whatever in them this run did not
//     publish is removed (older files of a republished set, sets no longer in the data folder,
//     leftovers of an interrupted run). Nothing else in OUT is touched. The folders on the way,
//     OUT/listings, OUT/dl, OUT/dl/file and OUT/dl/file/<refid>, are made when missing; one of
//     them that is a symbolic link or no folder is refused (PublishError), never written
//     through, and removal never follows a link.
//   - A file is taken from the descriptor FileSets::open gives, so a symbolic link is followed
//     only as far as the service follows it: within the data folder. It is published as a hard
//     link to that file where OUT shares its file system (no disk space, no time), else as a
//     copy carrying the file's modification time. A file already published as the same file
//     (link) or with the same size and modification time (copy, the quick check rsync makes) is
//     kept as it is.
//   - Every file and listing appears under its name whole: it is written under a temporary name
//     in its folder and renamed. Within a set the files come first, then the listing, then the
//     removal of what the listing no longer names; a client holding the older listing finds its
//     files until the new listing is in place, except those that changed under their names.
//   - Once its files are in place a set is listed again; a set whose listing changed meanwhile
//     (a file of it was changed) is published again, up to three times in all, then PublishError.
//   - A hard link is the data file itself: a later change of that file in place shows in the tree
//     at once, and in its listing only after the next publish. Change a published set by writing
//     new files and renaming them over the old ones, then publish again.
// File-system failures throw std::system_error; what was written before stays consistent per
// file (a temporary name is removed again), and the next publish completes it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/file_sets.h"
#include "service/listing_signer.h"

namespace quorin::service {

// A publish that cannot be done as asked; the message says why.
class PublishError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct PublishedSet {
    std::string refid;
    std::size_t linked = 0;   // files hard-linked in this run
    std::size_t copied = 0;   // files copied in this run
    std::size_t kept = 0;     // files already in place
    std::uint64_t bytes = 0;  // of all its published files

    std::size_t files() const { return linked + copied + kept; }
};

struct PublishReport {
    std::vector<PublishedSet> sets;  // ordered by reference id
    std::size_t removed = 0;         // entries removed from OUT/listings and OUT/dl/file
};

class Publisher {
  public:
    // `fileSets` lists as the service would; its file base URL decides the listed URLs. With a
    // `signer` (kept by the caller) each listing gets its signature beside it; without one no
    // signature is published and an older one is removed.
    Publisher(FileSets& fileSets, std::filesystem::path out, const ListingSigner* signer = nullptr);

    PublishReport publish();

  private:
    FileSets& fileSets_;
    std::filesystem::path out_;
    const ListingSigner* signer_;
};

}  // namespace quorin::service
