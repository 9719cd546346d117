/*
 * Maps reference ids to folders under the data folder, opens their files, and builds their
 * listings from digests that a DigestStore computes. Every path goes through resolveInside, which
 * canonicalises it and refuses the data folder itself and anything outside it. scanSet walks a
 * set's folder through found and openRegular and hashes each file's name, key and identity,
 * together with the overrides file, into a fingerprint. attemptListing calls listKnown; when
 * digests are missing, it asks the DigestStore for a callback once they are done and then scans
 * again. refused_, guarded by refusedMutex_, remembers which refusals have already been logged.
 */
#include "service/file_sets.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <system_error>

#include "service/access_log.h"
#include "service/digest_upkeep.h"
#include "service/listable_names.h"
#include "service/names.h"
#include "service/openssl_handles.h"
#include "service/url_text.h"

namespace quorin::service {
namespace {

namespace fs = std::filesystem;
using Clock = DigestStore::Clock;
using DigestContextPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX_free>>;

// How often a build waits for the digests of one file before it takes the file for one that
// keeps changing.
constexpr int kMaxWaitsPerFile = 3;

// canonical resolves links and relative parts, so root_ is the form that resolveInside compares
// resolved paths against.
fs::path existingFolder(const fs::path& dataFolder) {
    std::error_code error;
    fs::path root = fs::canonical(dataFolder, error);
    if (error || !fs::is_directory(root, error)) {
        throw std::runtime_error("the data folder " + dataFolder.string() + " is not a folder");
    }
    return root;
}

// Size, modification nanoseconds and inode are written in hex; for example, size 10, time 0x1f and
// inode 5 give "a-1f-5" in quotes. Three 16-digit values with their separators fit well within 80
// bytes.
std::string strongEtag(const FileIdentity& identity) {
    char text[80];
    std::snprintf(text, sizeof text, "\"%" PRIx64 "-%" PRIx64 "-%" PRIx64 "\"", identity.size,
                  static_cast<std::uint64_t>(identity.modifiedNs), identity.inode);
    return text;
}

struct RegularFile {
    UniqueFd fd;
    struct stat status {};
};

std::optional<RegularFile> openRegular(const fs::path& path) {
    // O_NONBLOCK keeps a FIFO that someone left in the folder from stalling the open.
    RegularFile file{
        UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK))};
    // Any of three cases gives nothing: a failed open (this includes a final symbolic link,
    // through O_NOFOLLOW), a failed fstat, or anything that is not a regular file.
    if (!file.fd || ::fstat(file.fd.get(), &file.status) != 0 || !S_ISREG(file.status.st_mode)) {
        return std::nullopt;
    }
    return file;
}

// What a name stood for when it was refused: a new file under the same name is said again.
FileIdentity entryIdentity(const fs::path& path) {
    struct stat status {};
    // A failed lstat gives the default identity, so a name that is missing both times counts as
    // unchanged.
    return ::lstat(path.c_str(), &status) == 0 ? identityOf(status) : FileIdentity{};
}

// What the files of a set looked like, as one text: SHA-256 over every fact fed to it.
class Fingerprint {
  public:
    // Throws when the context cannot be allocated or initialised, so every object that exists can
    // take input.
    Fingerprint() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("cannot digest a file set's identities");
        }
    }

    void add(std::string_view text) {
        // With its end, so "ab","c" and "a","bc" differ.
        addBytes(text.data(), text.size() + 1);
    }

    // Each value is fed as a fixed 8 bytes, so no separator is needed between them. The signed
    // times are cast to unsigned, which keeps their bits.
    void add(const FileIdentity& identity) {
        for (const std::uint64_t value : {identity.device, identity.inode, identity.size,
                                          static_cast<std::uint64_t>(identity.modifiedNs),
                                          static_cast<std::uint64_t>(identity.changedNs)}) {
            addBytes(&value, sizeof value);
        }
    }

    // Finalises the context, so call it once, after the last add.
    std::string text() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest, &size) != 1) {
            throw std::runtime_error("cannot digest a file set's identities");
        }
        return lowerHex(digest, size);
    }

  private:
    void addBytes(const void* bytes, std::size_t size) {
        if (EVP_DigestUpdate(context_.get(), bytes, size) != 1) {
            throw std::runtime_error("cannot digest a file set's identities");
        }
    }

    DigestContextPtr context_;
};

// The identity of what `path` names and of what it leads to, so that both a new link and a
// change of the file it leads to show.
void addPathIdentity(Fingerprint& fingerprint, const fs::path& path) {
    struct stat status {};
    // A link gives two identities, first that of the link itself and then that of its target,
    // while a plain file gives the same identity twice. A missing path gives the default identity
    // each time.
    fingerprint.add(::lstat(path.c_str(), &status) == 0 ? identityOf(status) : FileIdentity{});
    fingerprint.add(::stat(path.c_str(), &status) == 0 ? identityOf(status) : FileIdentity{});
}

// Each field of the override replaces the entry's field only when that field is set.
void applyOverride(FileEntry& entry, const Override& change) {
    if (change.url) {
        entry.url = *change.url;
    }
    if (change.md5) {
        entry.md5 = *change.md5;
    }
    if (change.length) {
        entry.length = *change.length;
    }
    if (change.sha256) {
        entry.sha256 = *change.sha256;
    } else if (change.md5 || change.length) {
        // An overridden MD5 or length without its own SHA-256 drops the SHA-256 of the file on
        // disk, so the entry never pairs that SHA-256 with other content's MD5 or length.
        entry.sha256.clear();
    }
}

}  // namespace

// Shared through shared_ptr by attemptListing and the digest callbacks, so it outlives each wait.
struct FileSets::ListingJob {
    std::string refid;
    // Whether a file that keeps changing is left out; otherwise the listing fails.
    bool leaveOutUnsettled = false;
    // Where the listing goes on after a wait for digests; empty: on the digest thread.
    ListingCache::Post post;
    std::function<void(ListingBuild)> done;
    std::map<std::string, int> waits;  // by key: how often this listing waited for it
    // Skipped by listKnown on each new attempt; leftOut keeps the matching names, in the order
    // they were left out, for the result.
    std::set<std::string> leftOutKeys;
    std::vector<std::string> leftOut;
};

// What a set holds now: its listable files and what stands for them and its overrides file.
struct FileSets::SetScan {
    std::vector<FoundFile> files;
    std::string fingerprint;
    // Keys of files reached through links outside the set's own folder, plus the target of a
    // linked overrides file.
    std::set<std::string> reaches;
};

FileSets::FileSets(const fs::path& dataFolder, std::string fileBaseUrl, FileSetsSettings settings)
    : root_(existingFolder(dataFolder)),
      fileBaseUrl_(std::move(fileBaseUrl)),
      signer_(settings.listings.signer),
      digests_(root_, std::move(settings.digests)),
      listings_(
          [this](const std::string& refid, const ListingCache::Post& post,
                 std::function<void(ListingBuild)> done) {
              // Listings built for the cache pass true, so files that keep changing are left out
              // rather than failing the listing. The lambdas capture `this`, which is why stop
              // must run before the object goes away.
              attemptListing(std::make_shared<ListingJob>(
                  ListingJob{refid, true, post, std::move(done), {}, {}, {}}));
          },
          [this](const std::string& refid) { return fingerprint(refid); }, settings.listings) {
    while (!fileBaseUrl_.empty() && fileBaseUrl_.back() == '/') {
        fileBaseUrl_.pop_back();
    }
}

FileSets::~FileSets() {
    stop();
}

std::string FileSets::filePath(std::string_view refid, std::string_view name) {
    // Each segment is escaped separately, so a '/' inside a name cannot add a path level.
    return "/dl/file/" + encodePathSegment(refid) + "/" + encodePathSegment(name);
}

std::optional<fs::path> FileSets::resolveInside(const fs::path& path) const {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error) {
        return std::nullopt;
    }
    // Refuses the data folder itself as well as anything outside it, so a refid or name such as
    // "." can never stand for the whole data folder.
    if (resolved == root_ || !isAtOrBelow(root_, resolved)) {
        logMessage("refused " + printable(path.string()) + ": it leads out of the data folder");
        return std::nullopt;
    }
    return resolved;
}

std::optional<fs::path> FileSets::fileSetFolder(std::string_view refid) const {
    if (!isSafeRefId(refid)) {
        return std::nullopt;
    }
    // isSafeRefId runs before the path is built, so only a vetted refid is ever joined to root_.
    auto folder = resolveInside(root_ / fs::path(refid));
    std::error_code error;
    if (!folder || !fs::is_directory(*folder, error)) {
        return std::nullopt;
    }
    return folder;
}

std::optional<OpenedFile> FileSets::openResolved(const fs::path& path) const {
    auto file = openRegular(path);
    if (!file) {
        return std::nullopt;
    }
    const FileIdentity identity = identityOf(file->status);
    // Only whole seconds of the modification time are passed on, while the ETag carries the
    // nanoseconds.
    return OpenedFile{std::move(file->fd), identity.size, file->status.st_mtim.tv_sec,
                      strongEtag(identity)};
}

std::optional<OpenedFile> FileSets::open(std::string_view refid, std::string_view name) const {
    const auto folder = fileSetFolder(refid);
    // Hidden names are refused here too, so files still being written are never served.
    if (!folder || !isSafeFileName(name) || isHiddenName(name)) {
        return std::nullopt;
    }
    const auto path = resolveInside(*folder / fs::path(name));
    if (!path) {
        return std::nullopt;
    }
    return openResolved(*path);
}

fs::path FileSets::overridesFile(std::string_view refid) const {
    // The overrides file lies beside the set's folder, not inside it.
    return root_ / fs::path(std::string(refid) + ".overrides.json");
}

Overrides FileSets::overridesOf(std::string_view refid) const {
    const fs::path file = overridesFile(refid);
    std::error_code error;
    // symlink_status makes a dangling link count as present, so it reaches resolveInside and
    // throws instead of silently meaning no overrides.
    if (!fs::exists(fs::symlink_status(file, error))) {
        return {};
    }
    const auto resolved = resolveInside(file);
    if (!resolved) {
        throw OverridesError(file.string() + " cannot be resolved inside the data folder");
    }
    return readOverrides(*resolved);
}

bool FileSets::listable(const std::string& what, const fs::path& origin, std::string_view reason) {
    // No reason means listable, with no lock and no log.
    if (reason.empty()) {
        return true;
    }
    const FileIdentity identity = entryIdentity(origin);
    {
        const std::lock_guard lock(refusedMutex_);
        // The first refusal of `what` inserts it; a repeat with the same identity stays silent,
        // while a changed identity is stored and logged again. The log call itself happens outside
        // the lock.
        const auto [known, added] = refused_.try_emplace(what, identity);
        if (!added && known->second == identity) {
            return false;
        }
        known->second = identity;
    }
    logMessage("not listed: " + printable(what) + ": " + std::string(reason));
    return false;
}

std::optional<FoundFile> FileSets::found(const fs::path& folder, const std::string& name,
                                         bool mayBeLink) {
    // Writers' files come and go under ever new names: left out without a word, and never read.
    if (isHiddenName(name)) {
        return std::nullopt;
    }
    fs::path entry = folder / name;
    if (!listable(entry.string(), entry, unlistableReason(name))) {
        return std::nullopt;
    }
    // In a resolved folder, a name that is no link is resolved already: a set of many files is
    // looked at without resolving each. Should it become a link meanwhile, the open refuses it.
    if (mayBeLink) {
        auto path = resolveInside(entry);
        if (!path) {
            return std::nullopt;
        }
        entry = std::move(*path);
    }
    const auto file = openRegular(entry);
    if (!file) {
        return std::nullopt;
    }
    // The key is the path relative to root_ with '/' separators; /data/a/x.bin under /data gives
    // "a/x.bin". For a link it is the resolved target, which may lie in another set.
    return FoundFile{name, entry.lexically_relative(root_).generic_string(),
                     identityOf(file->status)};
}

std::vector<FoundFile> FileSets::scan(const fs::path& folder) {
    std::vector<FoundFile> files;
    for (const fs::directory_entry& item : fs::directory_iterator(folder)) {
        std::error_code error;
        // A failed check counts as a link, so that entry is resolved rather than assumed to be
        // resolved already.
        const bool link = item.is_symlink(error) || error;
        if (auto file = found(folder, item.path().filename().string(), link)) {
            files.push_back(std::move(*file));
        }
    }
    // Sorting by name makes both the fingerprint and the listing independent of directory order.
    std::sort(files.begin(), files.end(),
              [](const FoundFile& a, const FoundFile& b) { return a.name < b.name; });
    return files;
}

std::optional<FileSets::SetScan> FileSets::scanSet(std::string_view refid) {
    const auto folder = fileSetFolder(refid);
    if (!folder) {
        return std::nullopt;
    }
    SetScan scan{this->scan(*folder), {}, {}};
    // For example "abc/": keys without this prefix came through links to elsewhere in the data
    // folder.
    const std::string own = folder->lexically_relative(root_).generic_string() + "/";
    Fingerprint fingerprint;
    fingerprint.add(own);
    for (const FoundFile& file : scan.files) {
        fingerprint.add(file.name);
        fingerprint.add(file.key);
        fingerprint.add(file.identity);
        if (!file.key.starts_with(own)) {
            scan.reaches.insert(file.key);
        }
    }
    const fs::path overrides = overridesFile(refid);
    // Both the overrides link and its target go into the fingerprint, so editing or relinking the
    // overrides file changes it.
    addPathIdentity(fingerprint, overrides);
    std::error_code error;
    if (fs::is_symlink(overrides, error)) {
        // weakly_canonical tolerates a target that does not exist yet, so such a target is still
        // recorded in reaches.
        const fs::path target = fs::weakly_canonical(overrides, error);
        if (!error && isAtOrBelow(root_, target)) {
            scan.reaches.insert(target.lexically_relative(root_).generic_string());
        }
    }
    scan.fingerprint = fingerprint.text();
    return scan;
}

std::optional<std::string> FileSets::fingerprint(std::string_view refid) {
    auto scan = scanSet(refid);
    if (!scan) {
        return std::nullopt;
    }
    return std::move(scan->fingerprint);
}

std::vector<std::string> FileSets::refids() const {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator item(root_, error), end; !error && item != end;
         item.increment(error)) {
        std::string name = item->path().filename().string();
        // fileSetFolder requires a folder, so names of plain files such as overrides files are
        // dropped.
        if (isSafeRefId(name) && fileSetFolder(name)) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

std::vector<FoundFile> FileSets::findFiles(std::string_view refid) {
    auto scan = scanSet(refid);
    return scan ? std::move(scan->files) : std::vector<FoundFile>{};
}

std::optional<FoundFile> FileSets::findFile(std::string_view refid, const std::string& name) {
    const auto folder = fileSetFolder(refid);
    // Uses the default mayBeLink, so the name is always resolved.
    return folder ? found(*folder, name) : std::nullopt;
}

std::optional<std::string> FileSets::formerKey(std::string_view refid,
                                               const std::string& name) const {
    const auto folder = fileSetFolder(refid);
    if (!folder || !isSafeFileName(name)) {
        return std::nullopt;
    }
    // Built lexically, without touching the disk, so it works after the file is gone and matches
    // the key found gives a name that is no link.
    return (*folder / name).lexically_relative(root_).generic_string();
}

void FileSets::keepDigestsCurrent() {
    // Calling it again does nothing while the upkeep exists.
    if (!upkeep_) {
        upkeep_ = std::make_unique<DigestUpkeep>(*this, digests_);
    }
}

void FileSets::stop() {
    // The upkeep goes first because it tells the listings and the digests of changes; the listings
    // stop before the digest store they wait on.
    upkeep_.reset();
    listings_.stop();
    digests_.stop();
}

void FileSets::addOverrides(std::vector<FileEntry>& entries, Overrides overrides,
                            const std::string& refid) {
    for (FileEntry& entry : entries) {
        if (const auto change = overrides.find(entry.name); change != overrides.end()) {
            applyOverride(entry, change->second);
            // Erasing matched names leaves only the overrides for names not found on disk.
            overrides.erase(change);
        }
    }
    const fs::path origin = root_ / (refid + ".overrides.json");
    for (const auto& [name, change] : overrides) {
        // Only complete overrides add entries. Their names are checked against the overrides file,
        // so a refusal is logged again only when that file changes.
        if (change.complete() &&
            listable(origin.string() + ": " + name, origin, unlistableReason(name))) {
            entries.push_back({name, *change.url, *change.length, *change.md5,
                               change.sha256.value_or("")});
        }
    }
}

ListingBuild FileSets::listKnown(const ListingJob& job, std::vector<FoundFile>& missing) {
    const auto scan = scanSet(job.refid);
    if (!scan) {
        ListingBuild unknown;
        unknown.status = ListingResult::Status::UnknownSet;
        return unknown;
    }
    ListingBuild build;
    build.fingerprint = scan->fingerprint;
    build.reaches = scan->reaches;
    try {
        Overrides overrides = overridesOf(job.refid);
        for (const FoundFile& file : scan->files) {
            if (job.leftOutKeys.count(file.key) != 0) {
                continue;
            }
            // Digests count only for the identity the file has in this scan.
            const auto digests = digests_.find(file.key, file.identity);
            if (!digests) {
                missing.push_back(file);
            } else if (missing.empty()) {
                build.entries.push_back({file.name, fileBaseUrl_ + filePath(job.refid, file.name),
                                         file.identity.size, digests->md5, digests->sha256});
            }
        }
        if (!missing.empty()) {
            // With missing not empty, attemptListing ignores this build and waits.
            return build;
        }
        addOverrides(build.entries, std::move(overrides), job.refid);
    } catch (...) {
        build.status = ListingResult::Status::Failed;
        build.error = std::current_exception();
        build.entries.clear();
        missing.clear();
        return build;
    }
    std::sort(build.entries.begin(), build.entries.end(),
              [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
    build.status = ListingResult::Status::Listed;
    // Names left out across earlier attempts of this job are reported with the listing.
    build.leftOut = job.leftOut;
    return build;
}

void FileSets::attemptListing(const std::shared_ptr<ListingJob>& job) {
    std::vector<FoundFile> missing;
    ListingBuild result;
    try {
        result = listKnown(*job, missing);
    } catch (...) {
        result = ListingBuild::failure(std::current_exception());
        missing.clear();
    }
    if (missing.empty()) {
        job->done(std::move(result));
        return;
    }
    std::vector<std::string> keys;
    for (const FoundFile& file : missing) {
        int& waits = job->waits[file.key];
        // A first wait is always allowed, and further waits are allowed up to kMaxWaitsPerFile
        // while the store does not report the file as changing. So a file that has waited 3 times,
        // or that keepsChanging marks after one wait, is left out or fails.
        if (waits == 0 || (waits < kMaxWaitsPerFile && !digests_.keepsChanging(file.key))) {
            ++waits;
            keys.push_back(file.key);
        } else if (job->leaveOutUnsettled) {
            job->leftOutKeys.insert(file.key);
            job->leftOut.push_back(file.name);
        } else {
            job->done(ListingBuild::failure(std::make_exception_ptr(
                std::runtime_error(file.key + " keeps changing while it is read"))));
            return;
        }
    }
    if (keys.empty()) {
        // Every missing file was just left out, and listKnown skips left-out keys, so the next
        // attempt lists the rest.
        attemptListing(job);  // what is left is known
        return;
    }
    logMessage("listing of " + job->refid + " waits for the digests of " +
               std::to_string(keys.size()) + " file(s)");
    digests_.whenDone(
        keys, Clock::time_point::max(),
        [this, job](DigestStore::Outcome outcome, const std::string& problem) {
            // Without post, the listing resumes on the thread that finished the digests.
            if (!job->post) {
                resumeListing(job, outcome, problem);
                return;
            }
            job->post([this, job, outcome, problem] { resumeListing(job, outcome, problem); });
        });
}

void FileSets::resumeListing(const std::shared_ptr<ListingJob>& job, DigestStore::Outcome outcome,
                             const std::string& problem) {
    switch (outcome) {
        case DigestStore::Outcome::Ready:
            attemptListing(job);
            return;
        case DigestStore::Outcome::TimedOut:  // it waits without a deadline
        case DigestStore::Outcome::Failed:
            job->done(ListingBuild::failure(std::make_exception_ptr(std::runtime_error(problem))));
            return;
    }
}

void FileSets::list(std::string_view refid, ListingCallback done) {
    // Looking for the folder is cheap; a name that is no set must not take room in the cache.
    const std::string id(refid);
    // A cheap folder check keeps unknown refids out of the cache; changed drops any entry kept for
    // a set that has just gone.
    if (!exists(id)) {
        listings_.changed(id);  // forgotten, should it have been a set a moment ago
        done({ListingResult::Status::UnknownSet, {}, {}, {}});
        return;
    }
    listings_.get(id, std::move(done));
}

std::optional<std::vector<FileEntry>> FileSets::list(std::string_view refid) {
    auto promise = std::make_shared<std::promise<ListingBuild>>();
    std::future<ListingBuild> future = promise->get_future();
    // Passes false, so a file that keeps changing fails this listing. done fulfils the promise,
    // and future.get blocks until then, across any number of digest waits.
    attemptListing(std::make_shared<ListingJob>(
        ListingJob{std::string(refid),
                   false,
                   {},
                   [promise](ListingBuild result) { promise->set_value(std::move(result)); },
                   {},
                   {},
                   {}}));
    ListingBuild result = future.get();
    switch (result.status) {
        case ListingResult::Status::Listed:
            return std::move(result.entries);
        case ListingResult::Status::UnknownSet:
            return std::nullopt;
        case ListingResult::Status::Failed:
            std::rethrow_exception(result.error);
        // Falls through to the throw below.
        case ListingResult::Status::NotReady:
            break;
    }
    throw std::runtime_error("the digests of the file set were not computed");
}

}  // namespace quorin::service
