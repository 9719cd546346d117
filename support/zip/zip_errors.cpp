/*
 * Builds the message of each zip failure from a fixed prefix and what the caller passes, and maps
 * minizip statuses onto those exceptions.
 */
#include "support/zip/zip_errors.h"

#include <unzip.h>

#include "platform/utf8_path.h"

namespace quorin::common::cloud {
namespace {

const char* const kBadZipFileText = "The zip file is invalid or corrupted";

}  // namespace

BadZipFile::BadZipFile() : ZipException(kBadZipFileText) {}

// For example, detail "entry a: it is encrypted" gives "The zip file is invalid or corrupted:
// entry a: it is encrypted".
BadZipFile::BadZipFile(const std::string& detail)
    : ZipException(std::string(kBadZipFileText) + ": " + detail) {}

InternalZipError::InternalZipError() : ZipException("Internal zip error") {}

InvalidDirectory::InvalidDirectory(const std::filesystem::path& folder)
    : ZipException("Invalid zip directory: " + platform::utf8Of(folder)) {}

// Only the archive's file name reaches the message, not its folders.
DamagedArchive::DamagedArchive(const std::filesystem::path& archive, const std::string& cause)
    : ZipException("Damaged archive " + platform::utf8Of(archive.filename()) + ": " + cause) {}

void checkZipStatus(int status) {
    switch (status) {
        case UNZ_OK:
        // The end of the entry list is how a walk through the directory normally stops, so it
        // passes like OK.
        case UNZ_END_OF_LIST_OF_FILE:
            return;
        case UNZ_BADZIPFILE:
        case UNZ_CRCERROR:
            throw BadZipFile();
        default:
            throw InternalZipError();
    }
}

}  // namespace quorin::common::cloud
