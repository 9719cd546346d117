#include "service/digest_upkeep.h"

#include <sys/stat.h>

#include <exception>
#include <system_error>

#include "service/access_log.h"
#include "service/names.h"

namespace quorin::service {
namespace {

constexpr std::string_view kOverridesSuffix = ".overrides.json";

// A new name for a file that is already whole: no close after writing will follow.
bool namesExistingContent(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && (S_ISLNK(status.st_mode) || status.st_nlink > 1);
}

}  // namespace

DigestUpkeep::DigestUpkeep(FileSets& sets, DigestStore& store) : sets_(sets), store_(store) {
    try {
        watcher_.emplace([this](const WatchEvent& event) { follow(event); });
        watch({});
    } catch (const std::system_error& error) {
        watcher_.reset();
        logMessage("changes in the data folder are not followed: " + printable(error.what()));
    }
    std::set<std::string> seen;
    const std::size_t queued = lookAtAll(&seen);
    store_.keepOnly(seen);
    logMessage("digests: " + std::to_string(seen.size()) + " files served, " +
               std::to_string(queued) + " queued to be read");
}

void DigestUpkeep::follow(const WatchEvent& event) {
    if (event.kind == WatchEvent::Kind::Overflow) {
        lookAtAll(nullptr);
        sets_.listings().changedAll();
        return;
    }
    if (event.folder != sets_.root()) {
        followInSet(event);
        return;
    }
    followInRoot(event);
}

void DigestUpkeep::followInRoot(const WatchEvent& event) {
    ListingCache& listings = sets_.listings();
    const std::string& name = event.name;
    if (name.ends_with(kOverridesSuffix)) {
        listings.changed(name.substr(0, name.size() - kOverridesSuffix.size()));
    }
    listings.changed(name);  // a set folder made, moved or removed
    listings.reached(name);
    if (event.kind == WatchEvent::Kind::Removed) {
        store_.forget(name);  // a file that sets reach through symbolic links
    } else if (sets_.exists(name)) {
        lookAtSet(name, nullptr);  // a set folder, or a link to one, made or moved in
    } else {
        store_.refreshIfKnown(name);
    }
}

void DigestUpkeep::followInSet(const WatchEvent& event) {
    const std::string refid = event.folder.filename().string();
    const bool listed = event.kind != WatchEvent::Kind::FolderAdded && !isHiddenName(event.name);
    if (listed) {
        sets_.listings().changed(refid);
        if (const auto key = sets_.formerKey(refid, event.name)) {
            sets_.listings().reached(*key);
        }
    }
    switch (event.kind) {
        case WatchEvent::Kind::Removed:
            if (const auto key = sets_.formerKey(refid, event.name)) {
                store_.forget(*key);
            }
            return;
        case WatchEvent::Kind::Created:
            if (!namesExistingContent(event.folder / event.name)) {
                return;
            }
            [[fallthrough]];
        case WatchEvent::Kind::Changed:
            if (const auto file = sets_.findFile(refid, event.name)) {
                queueIfStale(*file);
            }
            return;
        case WatchEvent::Kind::FolderAdded:
        case WatchEvent::Kind::Overflow:
            return;  // a set's subfolders are not served
    }
}

std::size_t DigestUpkeep::lookAtSet(const std::string& refid, std::set<std::string>* seen) {
    // Watched before it is looked at, so no change falls between the two.
    watch(refid);
    std::size_t queued = 0;
    try {
        for (const FoundFile& file : sets_.findFiles(refid)) {
            if (seen != nullptr) {
                seen->insert(file.key);
            }
            queued += queueIfStale(file) ? 1U : 0U;
        }
    } catch (const std::exception& error) {
        // A listing of this set will fail and say so too; the other sets are still looked at.
        logMessage("file set " + refid + " not looked at: " + printable(error.what()));
    }
    return queued;
}

std::size_t DigestUpkeep::lookAtAll(std::set<std::string>* seen) {
    std::size_t queued = 0;
    for (const std::string& refid : sets_.refids()) {
        queued += lookAtSet(refid, seen);
    }
    return queued;
}

void DigestUpkeep::watch(const std::string& folder) {
    const std::filesystem::path path = folder.empty() ? sets_.root() : sets_.root() / folder;
    if (watcher_ && watcher_->watch(path)) {
        sets_.listings().watched(folder);
    }
}

bool DigestUpkeep::queueIfStale(const FoundFile& file) {
    if (store_.find(file.key, file.identity)) {
        return false;
    }
    store_.refresh(file.key);
    return true;
}

}  // namespace quorin::service
