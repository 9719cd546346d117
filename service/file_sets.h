#pragma once

// The file sets in the data folder: <data>/<refid>/ holds the files of reference id <refid>,
// and <data>/<refid>.overrides.json may change how they are listed (service/overrides.h).
//
// Every path is resolved before use and must stay inside the data folder, so a symbolic link
// may point from one place in the data folder to another but never out of it. Files are opened
// without following a final symbolic link, on the resolved path, and must be regular files.
// Files whose names the downloader could not read back (service/listable_names.h) are left out,
// said once in the log per name and change. Names beginning with '.' are files still being
// written: neither listed nor served nor digested, and not logged.
//
// The digests of the listed files come from a DigestStore, read by threads of its own, and the
// listings the service answers are built once per change and served from memory by a
// ListingCache (service/listing_cache.h), so no request thread ever reads a whole file or looks
// at every file of a set.
//
// A build waits for the digests it lacks without holding a thread, then looks at the files
// again: a digest is listed only for the content its file had when it was last looked at. A
// file that keeps changing is left out of the listing the service answers, said once in the log:
// one still without digests of its current content after the build waited for them three
// times, or whose last read saw it change during each of three reads in a row
// (DigestStore::keepsChanging).

#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/digest_store.h"
#include "service/file_digest.h"
#include "service/listing_cache.h"
#include "service/listing_json.h"
#include "service/overrides.h"
#include "service/unique_fd.h"

namespace quorin::service {

class DigestUpkeep;

struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
    std::time_t modified = 0;
    std::string etag;  // strong, quoted
};

// A listable regular file of a set, as found on disk.
struct FoundFile {
    std::string name;
    std::string key;  // its resolved path relative to the data folder: its digests' key
    FileIdentity identity;
};

struct FileSetsSettings {
    DigestStoreSettings digests;
    ListingCacheSettings listings;
};

class FileSets {
  public:
    using ListingCallback = ListingCache::Callback;

    // `dataFolder` must be an existing folder (throws std::runtime_error otherwise).
    // `fileBaseUrl`, when not empty, is put before each listed file path to make full URLs.
    FileSets(const std::filesystem::path& dataFolder, std::string fileBaseUrl,
             FileSetsSettings settings = {});
    FileSets(const FileSets&) = delete;
    FileSets& operator=(const FileSets&) = delete;
    ~FileSets();

    const std::filesystem::path& root() const { return root_; }

    // Whether `refid` names a file set.
    bool exists(std::string_view refid) const { return fileSetFolder(refid).has_value(); }

    // Calls `done` once with the listing of `refid` as the service answers it (ListingCache::get):
    // on this thread when it is built, otherwise later from a thread of the listings, at the
    // latest after their patience. Never throws; `done` must not throw.
    void list(std::string_view refid, ListingCallback done);

    // The listing of `refid` as it is now, ordered by name; empty when there is no such file
    // set. Built afresh, whatever the listings hold, and waits for the digests however long they
    // take; never call it from a digest thread. Throws OverridesError for a bad overrides file,
    // std::system_error or std::runtime_error when a file cannot be read or keeps changing.
    std::optional<std::vector<FileEntry>> list(std::string_view refid);

    // The file `name` of `refid`, open for reading; empty when there is no such regular file.
    std::optional<OpenedFile> open(std::string_view refid, std::string_view name) const;

    // The URL path under which the service serves a file: "/dl/file/<refid>/<name>", escaped.
    static std::string filePath(std::string_view refid, std::string_view name);

    // The reference ids that name file sets.
    std::vector<std::string> refids() const;
    // The listable regular files of `refid`; none when there is no such set.
    std::vector<FoundFile> findFiles(std::string_view refid);
    // The file `name` of `refid` when it is a listable regular file.
    std::optional<FoundFile> findFile(std::string_view refid, const std::string& name);
    // The key a file `name` of `refid` had, also when it is gone: for forgetting its digests.
    std::optional<std::string> formerKey(std::string_view refid, const std::string& name) const;

    // Starts keeping the digests current in the background (service/digest_upkeep.h): every
    // set is looked at now and files without digests are queued; then changes are followed.
    void keepDigestsCurrent();

    // Ends the background work and drops listings still waiting, uncalled. Call it before
    // anything those callbacks hold goes away; the destructor calls it too.
    void stop();

    DigestStore& digests() { return digests_; }
    ListingCache& listings() { return listings_; }
    // Whether listings are signed: they come with their signature documents.
    bool signsListings() const { return signer_ != nullptr; }

    // The fingerprint of `refid` as it is now (ListingBuild::fingerprint); none when there is no
    // such set.
    std::optional<std::string> fingerprint(std::string_view refid);

  private:
    struct ListingJob;
    struct SetScan;

    std::optional<std::filesystem::path> resolveInside(const std::filesystem::path& path) const;
    std::optional<std::filesystem::path> fileSetFolder(std::string_view refid) const;
    std::optional<OpenedFile> openResolved(const std::filesystem::path& path) const;
    std::filesystem::path overridesFile(std::string_view refid) const;
    Overrides overridesOf(std::string_view refid) const;
    // `mayBeLink` false for a name known not to be a symbolic link: it is not resolved.
    std::optional<FoundFile> found(const std::filesystem::path& folder, const std::string& name,
                                   bool mayBeLink = true);
    // Ordered by name.
    std::vector<FoundFile> scan(const std::filesystem::path& folder);
    std::optional<SetScan> scanSet(std::string_view refid);
    // False, logged once per `what` while `origin` stays the same, when there is a `reason`.
    bool listable(const std::string& what, const std::filesystem::path& origin,
                  std::string_view reason);
    void attemptListing(const std::shared_ptr<ListingJob>& job);
    void resumeListing(const std::shared_ptr<ListingJob>& job, DigestStore::Outcome outcome,
                       const std::string& problem);
    ListingBuild listKnown(const ListingJob& job, std::vector<FoundFile>& missing);
    void addOverrides(std::vector<FileEntry>& entries, Overrides overrides,
                      const std::string& refid);

    std::filesystem::path root_;
    std::string fileBaseUrl_;
    const ListingSigner* signer_;
    std::mutex refusedMutex_;
    // Refused names already logged, with the identity of what they named then.
    std::map<std::string, FileIdentity> refused_;
    DigestStore digests_;
    ListingCache listings_;                 // after digests_: its builds use them
    std::unique_ptr<DigestUpkeep> upkeep_;  // after both: it tells them of changes until it ends
};

}  // namespace quorin::service
