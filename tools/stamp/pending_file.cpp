/*
 * Writes a file under a temporary name beside its final name and renames it into place: the
 * constructor clears a stale temporary, write fills it, commit sets its mode and renames it, and
 * the destructor removes any temporary that was never committed.
 */
#include "tools/stamp/pending_file.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace quorin::stamp {

PendingFile::PendingFile(const std::filesystem::path& final, const std::string& suffix)
    : final_(final), temporary_(final.string() + suffix) {
    std::error_code ignored;
    std::filesystem::remove(temporary_, ignored);
}

PendingFile::~PendingFile() {
    if (!committed_) {
        std::error_code ignored;
        std::filesystem::remove(temporary_, ignored);
    }
}

void PendingFile::write(const std::string& content) const {
    std::ofstream out(temporary_, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + temporary_.string());
    }
}

void PendingFile::commit(std::filesystem::perms permissions) {
    std::filesystem::permissions(temporary_, permissions);
    std::filesystem::rename(temporary_, final_);
    // Set only after the rename succeeds, so a rename that throws still lets the destructor remove
    // the temporary.
    committed_ = true;
}

}  // namespace quorin::stamp
