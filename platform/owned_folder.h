#pragma once

// A folder the program deletes from, held open.
//
// Deleting by path text follows whatever link stands on the way: a download folder replaced by a
// link to the user's documents would have them deleted. So such a folder is opened once, never
// through a link at its own name, and checked: a real folder, the user's own, and writable by no
// one else, so that no other user can have put anything in it or can swap it while it is used.
// Everything below is then removed relative to that open folder (unlinkat on Linux); a link met
// inside is removed as a link, never followed. On Windows the open folder cannot be renamed or
// deleted by others while it is held, a link or junction (a reparse point) counts as a link, and
// "the user's own, writable by no one else" is read from its owner and access list.
//
// The folders above the opened one are resolved as usual: they are the user's choice (their home,
// their XDG_DATA_HOME). A folder the program makes below them is made owner-only and opened the
// same checked way with makeChild().

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file_handle.h"

namespace quorin::platform {

// A folder refused by the checks; the message names it and says why ("Refusing the folder
// /home/ann/.local/share/Temp/quorin_dlX: it is a symbolic link").
class UnsafeFolder : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class OwnedFolder {
public:
    // Opens the folder at `path`. Throws UnsafeFolder when nothing is there, when it is a link or
    // no folder, when it belongs to another user, or when its group or others may write in it.
    static OwnedFolder open(const std::filesystem::path& path);
    // As open(), but nullopt when nothing at all stands at `path` or above it.
    static std::optional<OwnedFolder> openIfPresent(const std::filesystem::path& path);

    // The folder `name` inside this one, made owner-only (0700) when missing, with the checks of
    // open(). Throws std::filesystem::filesystem_error when it cannot be made.
    OwnedFolder makeChild(const std::string& name) const;
    // The same below `parent`, a folder of the user's choice that is taken as it is.
    static OwnedFolder makeIn(const std::filesystem::path& parent, const std::string& name);

    const FileHandle& handle() const { return handle_; }
    const std::filesystem::path& path() const { return path_; }

    // The names of its entries, without "." and "..". Throws filesystem_error.
    std::vector<std::string> entryNames() const;
    // Whether `name` is a plain file here (a link is not followed, so it is none).
    bool holdsPlainFile(const std::string& name) const;
    // Removes `name`, and for a folder everything in it first. A link is removed, never
    // followed; a folder below that belongs to another user is not entered and the removal fails
    // with EPERM. Nothing at the name is no error. Throws filesystem_error naming the entry.
    void remove(const std::string& name) const;
    // Removes the folder `name` only when it is empty. Nothing at the name is no error. Throws
    // filesystem_error naming it.
    void removeEmptyFolder(const std::string& name) const;

private:
    OwnedFolder(FileHandle handle, std::filesystem::path path);
    // Makes and opens the folder at `path`, whose parent is open at `parentFd`.
    static OwnedFolder madeIn(FileHandle::Native parent, const std::filesystem::path& path);

    FileHandle handle_;
    std::filesystem::path path_;
};

}  // namespace quorin::platform
