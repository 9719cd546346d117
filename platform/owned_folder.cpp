/*
 * Builds the throwing open() on openIfPresent, turning an absent folder into an UnsafeFolder that
 * names the path in UTF-8.
 */
#include "platform/owned_folder.h"

#include "platform/utf8_path.h"

namespace quorin::platform {

OwnedFolder::OwnedFolder(FileHandle handle, std::filesystem::path path)
    : handle_(std::move(handle)), path_(std::move(path)) {}

OwnedFolder OwnedFolder::open(const std::filesystem::path& path) {
    std::optional<OwnedFolder> folder = openIfPresent(path);
    if (!folder) {
        throw UnsafeFolder("Refusing the folder " + utf8Of(path) + ": it does not exist");
    }
    return std::move(*folder);
}

}  // namespace quorin::platform
