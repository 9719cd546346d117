#include "service/publisher.h"

#include <algorithm>
#include <set>
#include <utility>

#include "service/listing_json.h"
#include "service/names.h"
#include "service/publisher_folder.h"

namespace quorin::service {
namespace {

namespace fs = std::filesystem;

constexpr int kAttemptsPerSet = 3;

struct ListedSet {
    std::string refid;
    std::vector<FileEntry> entries;
};

// Publishing into the data folder would list the tree as file sets of its own, and removing what
// is stale from a tree around the data folder could remove file sets.
void refuseOverlap(const fs::path& data, const fs::path& out) {
    fs::path target = fs::weakly_canonical(fs::absolute(out));
    if (!target.has_filename()) {
        target = target.parent_path();  // "OUT/" ends in an empty element
    }
    if (isAtOrBelow(data, target) || isAtOrBelow(target, data)) {
        throw PublishError("the published tree " + target.string() + " and the data folder " +
                           data.string() + " must not lie inside each other");
    }
}

std::vector<ListedSet> listEverySet(FileSets& fileSets) {
    std::vector<ListedSet> sets;
    for (const fs::directory_entry& item : fs::directory_iterator(fileSets.root())) {
        const std::string refid = item.path().filename().string();
        if (!fileSets.exists(refid)) {
            continue;
        }
        if (auto entries = fileSets.list(refid)) {
            sets.push_back({refid, std::move(*entries)});
        }
    }
    std::sort(sets.begin(), sets.end(),
              [](const ListedSet& a, const ListedSet& b) { return a.refid < b.refid; });
    return sets;
}

std::size_t removeAllBut(const PublisherFolder& folder, const std::set<std::string>& keep) {
    std::size_t removed = 0;
    for (const std::string& name : folder.names()) {
        if (keep.count(name) == 0) {
            folder.remove(name);
            ++removed;
        }
    }
    return removed;
}

void count(PublishedSet& set, PublisherFolder::Placement placement) {
    switch (placement) {
        case PublisherFolder::Placement::Linked:
            ++set.linked;
            break;
        case PublisherFolder::Placement::Copied:
            ++set.copied;
            break;
        case PublisherFolder::Placement::Kept:
            ++set.kept;
            break;
    }
}

// The files of `entries` that the set holds, into `folder`; their names go to `names`.
PublishedSet placeFiles(FileSets& fileSets, const ListedSet& set, const PublisherFolder& folder,
                        std::set<std::string>& names) {
    PublishedSet published{set.refid};
    for (const FileEntry& entry : set.entries) {
        const auto opened = fileSets.open(set.refid, entry.name);
        if (!opened) {
            continue;  // listed by the overrides file alone, or gone: the second listing tells
        }
        count(published, folder.place(entry.name, opened->fd.get()));
        published.bytes += opened->size;
        names.insert(entry.name);
    }
    return published;
}

class SetPublisher {
  public:
    SetPublisher(FileSets& fileSets, const PublisherFolder& listings, const PublisherFolder& files,
                 const ListingSigner* signer)
        : fileSets_(fileSets), listings_(listings), files_(files), signer_(signer) {}

    PublishedSet publish(ListedSet set, std::size_t& removed) const {
        const PublisherFolder folder = files_.child(set.refid);
        for (int attempt = 1;; ++attempt) {
            std::set<std::string> names;
            PublishedSet published = placeFiles(fileSets_, set, folder, names);
            const std::string body = listingJson(set.entries);
            auto again = fileSets_.list(set.refid);
            if (!again) {
                throw PublishError("the file set " + set.refid + " went away while published");
            }
            if (listingJson(*again) == body) {
                // The signature goes first: a client that fetches the new listing then finds
                // its signature. One that fetched the old listing just before may find the new
                // signature and refuse that run; the next run gets a matching pair.
                if (signer_ != nullptr) {
                    listings_.writeFile(set.refid + ".json.sig",
                                        signer_->document(set.refid, body));
                }
                listings_.writeFile(set.refid + ".json", body);
                removed += removeAllBut(folder, names);
                return published;
            }
            if (attempt == kAttemptsPerSet) {
                throw PublishError("the file set " + set.refid +
                                   " kept changing while it was published; publish it again "
                                   "once it is complete");
            }
            set.entries = std::move(*again);
        }
    }

  private:
    FileSets& fileSets_;
    const PublisherFolder& listings_;
    const PublisherFolder& files_;
    const ListingSigner* signer_;
};

}  // namespace

Publisher::Publisher(FileSets& fileSets, fs::path out, const ListingSigner* signer)
    : fileSets_(fileSets), out_(std::move(out)), signer_(signer) {}

PublishReport Publisher::publish() {
    refuseOverlap(fileSets_.root(), out_);
    std::vector<ListedSet> sets = listEverySet(fileSets_);

    const PublisherFolder out = PublisherFolder::open(out_);
    const PublisherFolder listings = out.child("listings");
    const PublisherFolder files = out.child("dl").child("file");
    const SetPublisher setPublisher(fileSets_, listings, files, signer_);
    PublishReport report;
    std::set<std::string> listingNames;
    std::set<std::string> setNames;
    for (ListedSet& set : sets) {
        listingNames.insert(set.refid + ".json");
        if (signer_ != nullptr) {
            listingNames.insert(set.refid + ".json.sig");
        }
        setNames.insert(set.refid);
        report.sets.push_back(setPublisher.publish(std::move(set), report.removed));
    }
    // Listings first: a set that is gone is answered as unknown before its files go.
    report.removed += removeAllBut(listings, listingNames);
    report.removed += removeAllBut(files, setNames);
    return report;
}

}  // namespace quorin::service
