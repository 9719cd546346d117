#pragma once

// The file sets in the data folder: <data>/<refid>/ holds the files of reference id <refid>,
// and <data>/<refid>.overrides.json may change how they are listed (service/overrides.h).
//
// Every path is resolved before use and must stay inside the data folder, so a symbolic link
// may point from one place in the data folder to another but never out of it. Files are opened
// without following a final symbolic link, on the resolved path, and must be regular files.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/digest_cache.h"
#include "service/overrides.h"
#include "service/unique_fd.h"

namespace quorin::service {

struct FileEntry {
    std::string name;
    std::string url;
    std::uint64_t length = 0;
    std::string md5;
};

struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
    std::time_t modified = 0;
    std::string etag;  // strong, quoted
};

class FileSets {
  public:
    // `dataFolder` must be an existing folder (throws std::runtime_error otherwise).
    // `fileBaseUrl`, when not empty, is put before each listed file path to make full URLs.
    FileSets(const std::filesystem::path& dataFolder, std::string fileBaseUrl);

    const std::filesystem::path& root() const { return root_; }

    // Whether `refid` names a file set.
    bool exists(std::string_view refid) const { return fileSetFolder(refid).has_value(); }

    // The listing of `refid`, ordered by name; empty when there is no such file set.
    // Throws OverridesError for a bad overrides file, std::system_error or std::runtime_error
    // when a file cannot be read.
    std::optional<std::vector<FileEntry>> list(std::string_view refid);

    // The file `name` of `refid`, open for reading; empty when there is no such regular file.
    std::optional<OpenedFile> open(std::string_view refid, std::string_view name) const;

    // The URL path under which the service serves a file: "/dl/file/<refid>/<name>", escaped.
    static std::string filePath(std::string_view refid, std::string_view name);

  private:
    std::optional<std::filesystem::path> resolveInside(const std::filesystem::path& path) const;
    std::optional<std::filesystem::path> fileSetFolder(std::string_view refid) const;
    std::optional<OpenedFile> openResolved(const std::filesystem::path& path) const;
    Overrides overridesOf(std::string_view refid) const;
    std::optional<FileEntry> entryFor(std::string_view refid, const std::filesystem::path& folder,
                                      const std::string& name);

    std::filesystem::path root_;
    std::string fileBaseUrl_;
    DigestCache digests_;
};

}  // namespace quorin::service
