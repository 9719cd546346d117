#pragma once

// The digests kept across restarts, in a small text file beside the data folder:
//
//     quorin-digest-cache 1
//     <md5> <sha256> <device> <inode> <size> <modified ns> <changed ns> <path>
//     ...
//
// One line per file, each ending in a line feed; <path> is relative to the data folder and
// runs to the end of the line, with '%', control bytes and DEL written as %XX so that any name
// fits on a line. The file is only a cache: one that does not start with exactly that first line
// or holds a single line that does not parse is ignored as a whole, which costs no more than
// computing its digests again. Its entries are used only while a file's identity is still the
// recorded one, so an outdated file never gives a wrong digest.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "service/file_digest.h"

namespace quorin::service {

struct CachedDigests {
    FileIdentity identity;
    FileDigests digests;

    bool operator==(const CachedDigests&) const = default;
};

// By path relative to the data folder, '/' between the parts.
using DigestTable = std::map<std::string, CachedDigests>;

std::string formatDigestCache(const DigestTable& table);

// The table in `text`, or empty with `problem` saying what does not parse.
std::optional<DigestTable> parseDigestCache(std::string_view text, std::string& problem);

// The table in `file`: empty when there is no such file, and also, with a warning saying why,
// when it cannot be read, is not a cache this service can use, or could hold another user's
// words: only a plain file (not a link) owned by the process's effective user and writable by
// nobody else is read.
DigestTable loadDigestCache(const std::filesystem::path& file);

// Replaces `file` with `table`: written to a temporary file beside it, flushed to the disk and
// renamed over it, so that after a crash the file holds either the old table or the new one,
// whole. Throws std::system_error.
void saveDigestCache(const std::filesystem::path& file, const DigestTable& table);

}  // namespace quorin::service
