#include "support/zip/zip_errors.h"

#include <unzip.h>

namespace quorin::common::cloud {

BadZipFile::BadZipFile() : ZipException("The zip file is invalid or corrupted") {}

InternalZipError::InternalZipError() : ZipException("Internal zip error") {}

InvalidDirectory::InvalidDirectory(const std::filesystem::path& folder)
    : ZipException("Invalid zip directory: " + folder.string()) {}

void checkZipStatus(int status) {
    switch (status) {
        case UNZ_OK:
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
