#pragma once

// The newest signed listing a downloader accepted for each reference id on this machine, so
// that a host cannot hand it an older genuine listing again (an old file set with known faults).
// One small file per reference id in the user's state folder:
//
//   <state>/quorin/listings/<reference id>    holding the issue time, "<Unix seconds>\n"
//
// with every byte of the id outside letters, digits, '-' and '_' written as %XX. A record is
// written whole or not at all (a temporary file renamed over it); one that does not read as a
// number counts as none, so a damaged record never locks the user out, it only forgets.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorin::common::cloud {

class AcceptedListings {
public:
    // The records of this user: <state>/quorin/listings (see platform/user_folders.h); none are
    // kept when the user has no state folder.
    static AcceptedListings ofUser();
    explicit AcceptedListings(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // The newest issue time accepted for `refid`; none without a readable record.
    std::optional<std::int64_t> newestIssued(const std::string& refid) const;

    // Keeps `issued` for `refid` unless a newer time is kept already. False with `problem` set
    // when the record cannot be written.
    bool record(const std::string& refid, std::int64_t issued, std::string& problem) const;

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path fileOf(const std::string& refid) const;

    std::filesystem::path folder_;
};

}  // namespace quorin::common::cloud
