#include "service/file_sets.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "service/access_log.h"
#include "service/names.h"
#include "service/url_text.h"

namespace quorin::service {
namespace {

namespace fs = std::filesystem;

bool isWithin(const fs::path& root, const fs::path& path) {
    const auto [rootEnd, pathAt] =
        std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return rootEnd == root.end() && pathAt != path.end();
}

std::string strongEtag(const FileIdentity& identity) {
    char text[80];
    std::snprintf(text, sizeof text, "\"%" PRIx64 "-%" PRIx64 "-%" PRIx64 "\"", identity.size,
                  static_cast<std::uint64_t>(identity.modifiedNs), identity.inode);
    return text;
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
}

}  // namespace

FileSets::FileSets(const fs::path& dataFolder, std::string fileBaseUrl)
    : fileBaseUrl_(std::move(fileBaseUrl)) {
    std::error_code error;
    root_ = fs::canonical(dataFolder, error);
    if (error || !fs::is_directory(root_, error)) {
        throw std::runtime_error("the data folder " + dataFolder.string() + " is not a folder");
    }
    while (!fileBaseUrl_.empty() && fileBaseUrl_.back() == '/') {
        fileBaseUrl_.pop_back();
    }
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
    if (!isWithin(root_, resolved)) {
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
    // O_NONBLOCK keeps a FIFO that someone left in the folder from stalling the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    const FileIdentity identity = identityOf(status);
    return OpenedFile{std::move(fd), identity.size, status.st_mtim.tv_sec, strongEtag(identity)};
}

std::optional<OpenedFile> FileSets::open(std::string_view refid, std::string_view name) const {
    const auto folder = fileSetFolder(refid);
    if (!folder || !isSafeFileName(name)) {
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

std::optional<FileEntry> FileSets::entryFor(std::string_view refid, const fs::path& folder,
                                            const std::string& name) {
    if (!isSafeFileName(name)) {
        logMessage("not listed: a file name in " + printable(folder.string()) +
                   " is not valid UTF-8 text");
        return std::nullopt;
    }
    const auto path = resolveInside(folder / name);
    if (!path) {
        return std::nullopt;
    }
    const auto file = openResolved(*path);
    if (!file) {
        return std::nullopt;
    }
    const std::string url = fileBaseUrl_ + filePath(refid, name);
    return FileEntry{name, url, file->size, digests_.md5(path->string(), file->fd.get())};
}

std::optional<std::vector<FileEntry>> FileSets::list(std::string_view refid) {
    const auto folder = fileSetFolder(refid);
    if (!folder) {
        return std::nullopt;
    }
    Overrides overrides = overridesOf(refid);
    std::vector<FileEntry> entries;
    for (const fs::directory_entry& item : fs::directory_iterator(*folder)) {
        auto entry = entryFor(refid, *folder, item.path().filename().string());
        if (!entry) {
            continue;
        }
        if (const auto change = overrides.find(entry->name); change != overrides.end()) {
            applyOverride(*entry, change->second);
            overrides.erase(change);
        }
        entries.push_back(std::move(*entry));
    }
    for (const auto& [name, change] : overrides) {
        if (change.complete()) {
            entries.push_back({name, *change.url, *change.length, *change.md5});
        }
    }
    std::sort(entries.begin(), entries.end(),
              [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
    return entries;
}

}  // namespace quorin::service
