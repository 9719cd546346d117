#pragma once

// Unpacks a zip archive (the downloaded installer archive) into a folder, entry by entry, with
// minizip reading the format and progress going to a ProgressMonitor.
//
// How entries become files:
// - An entry's name is taken as UTF-8 bytes with "/" between folders; a name that is empty or
//   ends in "/" is a folder. Names are read whole, however long (the format allows 65,535
//   bytes), and end at their first NUL byte as C text would. A name component longer than the
//   file system allows makes that entry's file fail like any other unwritable file.
// - A name that would leave the target folder, absolute (leading "/" or "\", or a drive letter
//   such as "C:") or with a ".." component ("\" counts as a separator here too, as it does where
//   such archives are made), stops the extraction with BadZipFile before anything of that entry
//   is written. Entries before it stay on disk.
// - Nothing is ever created outside the target folder, whatever it already holds: folders and
//   files are made through platform::ContainedFolder, which never follows a symbolic link below
//   the target folder. A link standing where a file goes is replaced by the file (overwrite) or
//   counts as an existing file (no overwrite). A link (or a file) standing where a folder goes
//   makes a file entry below it fail like an unwritable file, and a folder entry stop the
//   extraction with the file-system error.
// - Replaced files are new files: an existing file at the name is removed first, so content it
//   shared with other names through hard links is left alone.
// - An archive made on Unix (version made by, host 3) keeps the owner's execute bit of the mode
//   in its external attributes; no other mode bit is taken over, setuid, setgid and sticky
//   least of all. Other permissions are the usual rw for all less the umask.
// - A symbolic-link entry never makes a link: it is extracted as a plain file holding the link's
//   target text, which is what the archive stores as its data, and never gets the execute bit.
//   Its size, counted in the total like any other entry's, is then also counted as done; an
//   installer has no use for the link itself.
// - The entry's time (MS-DOS local time) becomes the file's last-write time; the last-access
//   time stays as the write left it. Folders keep the time of their creation.
//
// Progress: a Notice "unzip://<target folder>" on the caller's monitor; then, through a
// MultiFilesProgressMonitor made from the entries' names and sizes, for every extracted file a
// Progress after each 100th block of 8,192 bytes, and Progress and Completed with the entry's
// size at its end, also when the file could not be written or the entry's data was damaged.
// Folders and files left in place (no overwrite) report nothing. The monitor's answers are not
// looked at: extraction cannot be stopped through it.

#include <filesystem>
#include <memory>

#include "platform/contained_folder.h"
#include "support/multi_files_progress_monitor.h"
#include "support/progress_monitor.h"
#include "support/zip/zip_errors.h"

namespace quorin::common::cloud {

// Extracts every entry of the archive at `archivePath` into `targetFolder`, replacing existing
// files when `overwrite` is true. Throws what ZipExtractor::extractAll throws, after the archive
// has been closed. Contract: `monitor` is not null.
void unzipArchive(const std::filesystem::path& archivePath,
                  const std::filesystem::path& targetFolder, bool overwrite,
                  std::shared_ptr<ProgressMonitor> monitor);

class ZipExtractor {
public:
    // Opens the archive when something exists at `archivePath` and minizip can read it as a zip
    // archive; otherwise the extractor holds no archive and extractAll fails with
    // InternalZipError. Contract: `monitor` is not null.
    ZipExtractor(const std::filesystem::path& archivePath, bool overwrite,
                 std::shared_ptr<ProgressMonitor> monitor);
    ZipExtractor(const ZipExtractor&) = delete;
    ZipExtractor& operator=(const ZipExtractor&) = delete;
    ~ZipExtractor();

    // Creates `targetFolder` when nothing is there, reports the Notice, and extracts every entry.
    // Throws:
    // - std::filesystem::filesystem_error when the target folder cannot be created or opened, or
    //   a folder entry's folder cannot be created;
    // - InvalidDirectory when something other than a folder is at `targetFolder` (the Notice
    //   has been sent);
    // - BadZipFile or InternalZipError when the archive is missing, unreadable or damaged in its
    //   directory or entry headers, or a name would leave the folder; entries extracted before
    //   stay. Damaged entry data and files that cannot be written do not throw: the file stays as
    //   far as it got and extraction goes on.
    void extractAll(const std::filesystem::path& targetFolder);

private:
    struct ArchiveCloser {
        void operator()(void* archive) const;
    };

    // Extracts the archive's current entry below `target`.
    void extractCurrent(const platform::ContainedFolder& target);
    // Sets the last-write time of the file at `relative` from an entry's MS-DOS date and time
    // (date in the high 16 bits); nothing happens when no file is there.
    static void setEntryTimes(const platform::ContainedFolder& target,
                              const std::filesystem::path& relative, unsigned long dosDateTime);

    std::unique_ptr<void, ArchiveCloser> archive_;
    std::filesystem::path archivePath_;
    bool overwrite_;
    std::shared_ptr<ProgressMonitor> monitor_;
    std::shared_ptr<MultiFilesProgressMonitor> filesMonitor_;
};

}  // namespace quorin::common::cloud
