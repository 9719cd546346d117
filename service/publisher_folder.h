#pragma once

// One folder of a published tree (service/publisher.h), held open: every name is taken relative
// to the folder's descriptor, so a symbolic link put in place of a folder on the way is refused
// rather than written through, and nothing below is reached by a path that could change under
// the publisher. File-system failures throw std::system_error naming the path; a refused folder
// throws PublishError.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "service/unique_fd.h"

namespace quorin::service {

class PublisherFolder {
  public:
    enum class Placement { Linked, Copied, Kept };

    // The folder at `path`, made with its parents when missing. `path` itself may be reached
    // through symbolic links: it is the maker's choice.
    static PublisherFolder open(const std::filesystem::path& path);

    // The subfolder `name` (one path element), made (0755) when missing. A symbolic link or
    // anything else that is no folder there is refused with PublishError.
    PublisherFolder child(const std::string& name) const;

    // The names of every entry, "." and ".." left out, in no particular order.
    std::vector<std::string> names() const;

    // Removes the entry `name`, and for a folder everything in it; a symbolic link is removed,
    // never followed. An entry that is already gone is fine.
    void remove(const std::string& name) const;

    // `content` as the file `name` (0644, synced), whole: written under a temporary name and
    // renamed over whatever was there.
    void writeFile(const std::string& name, std::string_view content) const;

    // The open regular file `source` as the file `name`, whole, like writeFile: kept when `name`
    // already is that very file; else hard-linked to it when the file system allows (same file
    // system, a link allowed to this user); else kept when `name` is a regular file of its size
    // and modification time; else copied (0644, synced) with its modification time.
    Placement place(const std::string& name, int source) const;

    const std::filesystem::path& path() const { return path_; }

  private:
    PublisherFolder(UniqueFd fd, std::filesystem::path path);

    // Renames the temporary `from` to `to`, removing a folder that stands in the way first.
    void replace(const std::string& from, const std::string& to) const;
    bool tryLink(int source, const std::string& temporary) const;
    void copy(int source, const std::string& temporary) const;

    UniqueFd fd_;
    std::filesystem::path path_;
};

}  // namespace quorin::service
