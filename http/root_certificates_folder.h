#pragma once

// Where the root-certificate bundle is written: the user's private folder, chosen and checked as
// http/root_certificates.h says for each system. For root_certificates.cpp only.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorin::common::cloud::root_certificates_detail {

// Makes sure the file `fileName` is in the private folder, written from `texts` one after another
// when nothing is at that name, and returns its path in UTF-8. `tempFolder` is
// CaBundleSource::tempFolder. Throws StorageError, its message the reason, when no private folder
// can be had; a file that cannot be written is logged at ERROR and its path returned all the
// same.
std::string placeBundle(const std::filesystem::path& tempFolder, const std::string& fileName,
                        std::span<const std::string_view> texts);

}  // namespace quorin::common::cloud::root_certificates_detail
