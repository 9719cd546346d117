/*
 * Saves and loads the digest cache: a text file whose header names the format and version, then
 * one line per file with its MD5 and SHA-256 digests, device, inode, size, modification and change
 * times, and path. parseDigestCache reads back what formatDigestCache writes for plain relative
 * paths, and rejects the whole file at the first line not in exactly that form. loadDigestCache
 * believes a file only when it is a plain file of this user that neither group nor others may
 * write, and returns an empty table otherwise. saveDigestCache writes a temporary file, flushes
 * it, renames it over the cache and flushes the folder.
 */
#include "service/digest_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <vector>

#include "service/access_log.h"
#include "service/unique_fd.h"

namespace quorin::service {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "quorin-digest-cache ";
constexpr std::string_view kVersion = "1";
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Control bytes, DEL and '%' itself are escaped, so no path can hold a line end and every '%' in
// the text starts an escape; spaces stay as they are.
bool needsEscape(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F || byte == '%';
}

std::string escapedPath(std::string_view path) {
    std::string out;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (needsEscape(byte)) {
            out += '%';
            // Two uppercase hex digits: a tab becomes "%09" and '%' becomes "%25".
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

// Lowercase digits are refused, matching the uppercase ones escapedPath writes.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The path as written by escapedPath(), or empty when it is not exactly that.
std::optional<std::string> unescapedPath(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte != '%') {
            // A raw byte that escapedPath would have escaped makes the text invalid.
            if (needsEscape(byte)) {
                return std::nullopt;
            }
            out += text[at];
            continue;
        }
        // A '%' needs two hex digits after it: "ab%4" at the end of the text fails here.
        if (text.size() - at < 3 || hexValue(text[at + 1]) < 0 || hexValue(text[at + 2]) < 0) {
            return std::nullopt;
        }
        const auto value =
            static_cast<unsigned char>(hexValue(text[at + 1]) * 16 + hexValue(text[at + 2]));
        // An escape of a byte that needs none, such as "%41", is refused, so each path has exactly
        // one written form.
        if (!needsEscape(value)) {
            return std::nullopt;
        }
        out += static_cast<char>(value);
        at += 2;
    }
    return out;
}

// A path the service itself could have written: relative, without empty, "." or ".." parts
// and without NUL.
bool isPlainRelativePath(std::string_view path) {
    // A NUL can only come from "%00", which unescapedPath accepts, so it is refused here.
    if (path.empty() || path.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        // At the last part slash is npos, and substr clamps the length to the rest. "/a" gives an
        // empty first part, as do "a//b" and "a/" at their empty parts.
        const std::string_view part = path.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        start = slash + 1;
    }
}

// Exact length and lowercase only: 32 digits for MD5, 64 for SHA-256.
bool isLowerHex(std::string_view text, std::size_t length) {
    if (text.size() != length) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

template <class Number>
bool parseNumber(std::string_view text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An empty field, a trailing character or a value out of range all fail: "12x" and "" are
    // refused.
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Cuts the next field, up to a blank, off the front of `line`.
std::string_view nextField(std::string_view& line) {
    // Fields are split at single blanks, so two blanks in a row yield an empty field, which then
    // fails to parse.
    const std::size_t blank = line.find(' ');
    const std::string_view field = line.substr(0, blank);
    line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    return field;
}

bool parseLine(std::string_view line, DigestTable& table) {
    CachedDigests entry;
    entry.digests.md5 = std::string(nextField(line));
    entry.digests.sha256 = std::string(nextField(line));
    FileIdentity& identity = entry.identity;
    // Seven fields are cut off the front; whatever is left, blanks included, is the path, so a
    // path with spaces needs no escape.
    if (!isLowerHex(entry.digests.md5, 32) || !isLowerHex(entry.digests.sha256, 64) ||
        !parseNumber(nextField(line), identity.device) ||
        !parseNumber(nextField(line), identity.inode) ||
        !parseNumber(nextField(line), identity.size) ||
        !parseNumber(nextField(line), identity.modifiedNs) ||
        !parseNumber(nextField(line), identity.changedNs)) {
        return false;
    }
    const auto path = unescapedPath(line);
    if (!path || !isPlainRelativePath(*path)) {
        return false;
    }
    // A later line for the same path replaces the earlier one.
    table[*path] = std::move(entry);
    return true;
}

std::system_error systemError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

void writeAll(int fd, std::string_view bytes, const fs::path& file) {
    while (!bytes.empty()) {
        // write may take fewer bytes than asked; the loop goes on from where it stopped and
        // retries when interrupted.
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            throw systemError("cannot write " + file.string());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Makes the rename itself survive a crash.
void syncFolder(const fs::path& folder) {
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) {
        throw systemError("cannot flush the folder " + folder.string());
    }
}

// Why digests read from a file with `status` could be someone else's words: they go into
// listings (and signed ones) unchecked, so only a file of this process's own user that nobody
// else may write is believed. Empty when it is.
std::string distrustReason(const struct stat& status) {
    if (!S_ISREG(status.st_mode)) {
        return "it is not a plain file";
    }
    // Compared against the effective user, the one whose rights the service runs with.
    if (status.st_uid != ::geteuid()) {
        return "it belongs to user " + std::to_string(status.st_uid) +
               ", not to this service's user " + std::to_string(::geteuid());
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        // Example: a file of mode 0664 is refused with "others may write it (mode 0664)".
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return std::string("others may write it (mode ") + mode + ")";
    }
    return {};
}

bool readAll(int fd, std::string& content) {
    // Reads 64 KiB at a time and appends until read returns 0 at the end of the file.
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

std::string formatDigestCache(const DigestTable& table) {
    // The header is "quorin-digest-cache 1", and every line ends in '\n', the last one included,
    // as the parser requires.
    std::string text = std::string(kMagic) + std::string(kVersion) + "\n";
    for (const auto& [path, entry] : table) {
        const FileIdentity& identity = entry.identity;
        // The field order must stay that of parseLine: md5, sha256, device, inode, size,
        // modifiedNs, changedNs, path.
        text += entry.digests.md5 + " " + entry.digests.sha256 + " " +
                std::to_string(identity.device) + " " + std::to_string(identity.inode) + " " +
                std::to_string(identity.size) + " " + std::to_string(identity.modifiedNs) + " " +
                std::to_string(identity.changedNs) + " " + escapedPath(path) + "\n";
    }
    return text;
}

std::optional<DigestTable> parseDigestCache(std::string_view text, std::string& problem) {
    const std::size_t headerEnd = text.find('\n');
    const std::string_view header = text.substr(0, headerEnd);
    if (headerEnd == std::string_view::npos || !header.starts_with(kMagic)) {
        problem = "it is not a digest cache";
        return std::nullopt;
    }
    // The rest of the header must be exactly the version: "quorin-digest-cache 2" is reported as
    // an unknown version.
    if (header.substr(kMagic.size()) != kVersion) {
        problem = "its version " + printable(header.substr(kMagic.size()), 20) + " is unknown";
        return std::nullopt;
    }
    DigestTable table;
    std::size_t lineNumber = 1;
    for (std::size_t start = headerEnd + 1; start < text.size();) {
        ++lineNumber;
        const std::size_t end = text.find('\n', start);
        // Text that does not end in a line end leaves its last line unterminated, and it fails
        // here; a header with no lines after it gives an empty table.
        if (end == std::string_view::npos || !parseLine(text.substr(start, end - start), table)) {
            problem = "line " + std::to_string(lineNumber) + " does not parse";
            return std::nullopt;
        }
        start = end + 1;
    }
    return table;
}

DigestTable loadDigestCache(const fs::path& file) {
    std::error_code error;
    // A missing cache is the normal first run and is not warned about; a dangling link counts as
    // present, since symlink_status looks at the link itself.
    if (fs::symlink_status(file, error).type() == fs::file_type::not_found) {
        return {};
    }
    const std::string name = printable(file.string());
    // O_NOFOLLOW refuses a link in place of the file; O_NONBLOCK keeps a FIFO put there from
    // stalling the open, and distrustReason then refuses it.
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0) {
        logMessage("digest cache " + name + " cannot be read; ignored", LogLevel::Warning);
        return {};
    }
    // Ownership and mode come from the open descriptor, so they describe the very file that is
    // then read.
    if (const std::string distrust = distrustReason(status); !distrust.empty()) {
        logMessage(
            "digest cache " + name + " ignored: " + distrust + "; every file is digested again",
            LogLevel::Warning);
        return {};
    }
    std::string content;
    if (!readAll(fd.get(), content)) {
        logMessage("digest cache " + name + " cannot be read; ignored", LogLevel::Warning);
        return {};
    }
    std::string problem;
    auto table = parseDigestCache(content, problem);
    if (!table) {
        logMessage("digest cache " + name + " ignored: " + problem, LogLevel::Warning);
        return {};
    }
    return std::move(*table);
}

void saveDigestCache(const fs::path& file, const DigestTable& table) {
    // Example: a cache file "digests" in process 4242 is written as "digests.tmp4242" beside it,
    // so the rename stays within one folder.
    const fs::path temporary = file.string() + ".tmp" + std::to_string(::getpid());
    try {
        {
            const UniqueFd fd(
                ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            if (!fd) {
                throw systemError("cannot create " + temporary.string());
            }
            writeAll(fd.get(), formatDigestCache(table), temporary);
            // Flushed before the rename, so after a crash the name holds either the old cache or
            // the whole new one.
            if (::fsync(fd.get()) != 0) {
                throw systemError("cannot flush " + temporary.string());
            }
        }
        if (::rename(temporary.c_str(), file.c_str()) != 0) {
            throw systemError("cannot rename " + temporary.string());
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        // Rethrows after the temporary file is removed, so a failed save leaves the old cache and
        // no stray file.
        throw;
    }
    // A bare file name has no parent path, so its folder is the current one.
    syncFolder(file.has_parent_path() ? file.parent_path() : fs::path("."));
}

}  // namespace quorin::service
