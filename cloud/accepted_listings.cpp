/*
 * Stores and reads, per reference id, the newest accepted listing issue time, as one file in the
 * listings folder named by percent-escaping the id. newestIssued reads a record through a
 * size-capped read that refuses a link at the name. It accepts only a non-negative decimal
 * followed by one newline. record consults newestIssued first and writes only a strictly newer
 * time, creating the folder and replacing the file whole.
 */
#include "cloud/accepted_listings.h"

#include <charconv>
#include <string_view>

#include "platform/plain_files.h"
#include "platform/user_folders.h"
#include "platform/utf8_path.h"

namespace quorin::common::cloud {
namespace {

// The largest int64 has 19 digits, so a valid record is at most 20 bytes with its newline; 32
// leaves room while still capping the read.
constexpr std::size_t kMostRecordBytes = 32;

// Because '%' itself is escaped, distinct ids always give distinct names, and a name never holds a
// path separator; for example "ab.c" becomes "ab%2Ec".
std::string recordName(const std::string& refid) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name;
    for (const char c : refid) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_') {
            name += c;
        } else {
            name += '%';
            name += kHex[byte >> 4];
            name += kHex[byte & 0x0F];
        }
    }
    return name;
}

// "<digits>\n" and nothing else; none for anything that is not.
std::optional<std::int64_t> parseRecord(std::string_view text) {
    if (!text.ends_with('\n')) {
        return std::nullopt;
    }
    text.remove_suffix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts a leading '-', so the sign check is what rejects "-5\n"; the end check
    // rejects trailing text such as "12x\n", and the empty check rejects a lone "\n".
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

AcceptedListings AcceptedListings::ofUser() {
    const std::filesystem::path state = platform::userStateFolder();
    // An empty state folder stays empty, which newestIssued and record treat as keeping no records
    // at all.
    return AcceptedListings(state.empty() ? state : state / "quorin" / "listings");
}

std::filesystem::path AcceptedListings::fileOf(const std::string& refid) const {
    return folder_ / platform::pathFromUtf8(recordName(refid));
}

std::optional<std::int64_t> AcceptedListings::newestIssued(const std::string& refid) const {
    // A true result from readPlainFile is treated as failure: missing file, link, or more than 32
    // bytes all read as no record.
    if (folder_.empty() || refid.empty()) {
        return std::nullopt;
    }
    std::string text;
    // Longer than any record, or no plain file: not a record.
    if (platform::readPlainFile(fileOf(refid), text, platform::LinkAtName::kRefuse,
                                kMostRecordBytes)) {
        return std::nullopt;
    }
    return parseRecord(text);
}

bool AcceptedListings::record(const std::string& refid, std::int64_t issued,
                              std::string& problem) const {
    if (folder_.empty()) {
        problem = "there is no state folder (neither XDG_STATE_HOME nor a home folder)";
        return false;
    }
    // An equal time counts as kept: with 100 recorded, issued 100 returns true without writing,
    // while 101 rewrites the file as "101\n".
    if (const auto newest = newestIssued(refid); newest && *newest >= issued) {
        return true;
    }
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    if (error) {
        problem = "cannot create " + platform::utf8Of(folder_) + ": " + error.message();
        return false;
    }
    const std::string text = std::to_string(issued) + "\n";
    const std::string_view pieces[] = {text};
    if (const std::error_code failure = platform::replaceFileIn(
            folder_, recordName(refid), pieces, platform::FileAccess::kEveryoneReads)) {
        problem = "cannot write " + platform::utf8Of(fileOf(refid)) + ": " + failure.message();
        return false;
    }
    return true;
}

}  // namespace quorin::common::cloud
