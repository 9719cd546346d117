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
#include "service/url_text.h"

namespace quorin::service {
namespace {

namespace fs = std::filesystem;
using Clock = DigestStore::Clock;

fs::path existingFolder(const fs::path& dataFolder) {
    std::error_code error;
    fs::path root = fs::canonical(dataFolder, error);
    if (error || !fs::is_directory(root, error)) {
        throw std::runtime_error("the data folder " + dataFolder.string() + " is not a folder");
    }
    return root;
}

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
    if (!file.fd || ::fstat(file.fd.get(), &file.status) != 0 || !S_ISREG(file.status.st_mode)) {
        return std::nullopt;
    }
    return file;
}

// What a name stood for when it was refused: a new file under the same name is said again.
FileIdentity entryIdentity(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? identityOf(status) : FileIdentity{};
}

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
        entry.sha256.clear();
    }
}

}  // namespace

struct FileSets::ListingJob {
    std::string refid;
    Clock::time_point deadline;
    ListingCallback done;
};

FileSets::FileSets(const fs::path& dataFolder, std::string fileBaseUrl, FileSetsSettings settings)
    : root_(existingFolder(dataFolder)),
      fileBaseUrl_(std::move(fileBaseUrl)),
      listingPatience_(settings.listingPatience),
      digests_(root_, std::move(settings.digests)) {
    while (!fileBaseUrl_.empty() && fileBaseUrl_.back() == '/') {
        fileBaseUrl_.pop_back();
    }
}

FileSets::~FileSets() {
    stop();
}

std::string FileSets::filePath(std::string_view refid, std::string_view name) {
    return "/dl/file/" + encodePathSegment(refid) + "/" + encodePathSegment(name);
}

std::optional<fs::path> FileSets::resolveInside(const fs::path& path) const {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error) {
        return std::nullopt;
    }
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
    return OpenedFile{std::move(file->fd), identity.size, file->status.st_mtim.tv_sec,
                      strongEtag(identity)};
}

std::optional<OpenedFile> FileSets::open(std::string_view refid, std::string_view name) const {
    const auto folder = fileSetFolder(refid);
    if (!folder || !isSafeFileName(name) || isHiddenName(name)) {
        return std::nullopt;
    }
    const auto path = resolveInside(*folder / fs::path(name));
    if (!path) {
        return std::nullopt;
    }
    return openResolved(*path);
}

Overrides FileSets::overridesOf(std::string_view refid) const {
    const fs::path file = root_ / fs::path(std::string(refid) + ".overrides.json");
    std::error_code error;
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
    if (reason.empty()) {
        return true;
    }
    const FileIdentity identity = entryIdentity(origin);
    {
        const std::lock_guard lock(refusedMutex_);
        const auto [known, added] = refused_.try_emplace(what, identity);
        if (!added && known->second == identity) {
            return false;
        }
        known->second = identity;
    }
    logMessage("not listed: " + printable(what) + ": " + std::string(reason));
    return false;
}

std::optional<FoundFile> FileSets::found(const fs::path& folder, const std::string& name) {
    // Writers' files come and go under ever new names: left out without a word, and never read.
    if (isHiddenName(name)) {
        return std::nullopt;
    }
    const fs::path entry = folder / name;
    if (!listable(entry.string(), entry, unlistableReason(name))) {
        return std::nullopt;
    }
    const auto path = resolveInside(entry);
    if (!path) {
        return std::nullopt;
    }
    const auto file = openRegular(*path);
    if (!file) {
        return std::nullopt;
    }
    return FoundFile{name, path->lexically_relative(root_).generic_string(),
                     identityOf(file->status)};
}

std::vector<FoundFile> FileSets::scan(const fs::path& folder) {
    std::vector<FoundFile> files;
    for (const fs::directory_entry& item : fs::directory_iterator(folder)) {
        if (auto file = found(folder, item.path().filename().string())) {
            files.push_back(std::move(*file));
        }
    }
    return files;
}

std::vector<std::string> FileSets::refids() const {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator item(root_, error), end; !error && item != end;
         item.increment(error)) {
        std::string name = item->path().filename().string();
        if (isSafeRefId(name) && fileSetFolder(name)) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

std::vector<FoundFile> FileSets::findFiles(std::string_view refid) {
    const auto folder = fileSetFolder(refid);
    return folder ? scan(*folder) : std::vector<FoundFile>{};
}

std::optional<FoundFile> FileSets::findFile(std::string_view refid, const std::string& name) {
    const auto folder = fileSetFolder(refid);
    return folder ? found(*folder, name) : std::nullopt;
}

std::optional<std::string> FileSets::formerKey(std::string_view refid,
                                               const std::string& name) const {
    const auto folder = fileSetFolder(refid);
    if (!folder || !isSafeFileName(name)) {
        return std::nullopt;
    }
    return (*folder / name).lexically_relative(root_).generic_string();
}

void FileSets::keepDigestsCurrent() {
    if (!upkeep_) {
        upkeep_ = std::make_unique<DigestUpkeep>(*this, digests_);
    }
}

void FileSets::stop() {
    upkeep_.reset();
    digests_.stop();
}

void FileSets::addOverrides(std::vector<FileEntry>& entries, Overrides overrides,
                            const std::string& refid) {
    for (FileEntry& entry : entries) {
        if (const auto change = overrides.find(entry.name); change != overrides.end()) {
            applyOverride(entry, change->second);
            overrides.erase(change);
        }
    }
    const fs::path origin = root_ / (refid + ".overrides.json");
    for (const auto& [name, change] : overrides) {
        if (change.complete() &&
            listable(origin.string() + ": " + name, origin, unlistableReason(name))) {
            entries.push_back({name, *change.url, *change.length, *change.md5,
                               change.sha256.value_or("")});
        }
    }
}

ListingResult FileSets::listKnown(const std::string& refid, std::vector<std::string>& missing) {
    const auto folder = fileSetFolder(refid);
    if (!folder) {
        return {ListingResult::Status::UnknownSet, {}, {}};
    }
    Overrides overrides = overridesOf(refid);
    std::vector<FileEntry> entries;
    for (const FoundFile& file : scan(*folder)) {
        const auto digests = digests_.find(file.key, file.identity);
        if (!digests) {
            missing.push_back(file.key);
        } else if (missing.empty()) {
            entries.push_back({file.name, fileBaseUrl_ + filePath(refid, file.name),
                               file.identity.size, digests->md5, digests->sha256});
        }
    }
    if (!missing.empty()) {
        return {};
    }
    addOverrides(entries, std::move(overrides), refid);
    std::sort(entries.begin(), entries.end(),
              [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
    return {ListingResult::Status::Listed, std::move(entries), {}};
}

void FileSets::attemptListing(const std::shared_ptr<ListingJob>& job) {
    std::vector<std::string> missing;
    ListingResult result;
    try {
        result = listKnown(job->refid, missing);
    } catch (...) {
        result = {ListingResult::Status::Failed, {}, std::current_exception()};
        missing.clear();
    }
    if (missing.empty()) {
        job->done(std::move(result));
        return;
    }
    logMessage("listing of " + job->refid + " waits for the digests of " +
               std::to_string(missing.size()) + " file(s)");
    digests_.whenDone(missing, job->deadline,
                      [this, job](DigestStore::Outcome outcome, const std::string& problem) {
                          switch (outcome) {
                              case DigestStore::Outcome::Ready:
                                  attemptListing(job);
                                  return;
                              case DigestStore::Outcome::TimedOut:
                                  job->done({ListingResult::Status::NotReady, {}, {}});
                                  return;
                              case DigestStore::Outcome::Failed:
                                  job->done({ListingResult::Status::Failed,
                                             {},
                                             std::make_exception_ptr(std::runtime_error(problem))});
                                  return;
                          }
                      });
}

void FileSets::list(std::string_view refid, ListingCallback done) {
    attemptListing(std::make_shared<ListingJob>(
        ListingJob{std::string(refid), Clock::now() + listingPatience_, std::move(done)}));
}

std::optional<std::vector<FileEntry>> FileSets::list(std::string_view refid) {
    auto promise = std::make_shared<std::promise<ListingResult>>();
    std::future<ListingResult> future = promise->get_future();
    attemptListing(std::make_shared<ListingJob>(
        ListingJob{std::string(refid), Clock::time_point::max(),
                   [promise](ListingResult result) { promise->set_value(std::move(result)); }}));
    ListingResult result = future.get();
    switch (result.status) {
        case ListingResult::Status::Listed:
            return std::move(result.entries);
        case ListingResult::Status::UnknownSet:
            return std::nullopt;
        case ListingResult::Status::Failed:
            std::rethrow_exception(result.error);
        case ListingResult::Status::NotReady:
            break;
    }
    throw std::runtime_error("the digests of the file set were not computed");
}

}  // namespace quorin::service
