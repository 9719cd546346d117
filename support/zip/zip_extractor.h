#pragma once

// Unpacks a zip archive (the downloaded installer archive) into a folder, entry by entry, with
// minizip reading the format, zlib inflating the data and progress going to a ProgressMonitor.
//
// How entries become files:
// - An entry's name is taken as UTF-8 bytes with "/" between folders; a name that is empty or
//   ends in "/" is a folder. Names are read whole, however long (the format allows 65,535
//   bytes), and end at their first NUL byte as C text would. A name component longer than the
//   file system allows stops the extraction like any other file that cannot be written.
// - A name that would leave the target folder, absolute (leading "/" or "\", or a drive letter
//   such as "C:") or with a ".." component ("\" counts as a separator here too, as it does where
//   such archives are made), stops the extraction with BadZipFile before anything of that entry
//   is written. Entries before it stay on disk.
// - Nothing is ever created outside the target folder, whatever it already holds: folders and
//   files are made through platform::ContainedFolder, which never follows a symbolic link below
//   the target folder. A link standing where a file goes is replaced by the file (overwrite) or
//   counts as an existing file (no overwrite). A link (or a file) standing where a folder goes
//   stops the extraction with the file-system error.
// - Two entries that need a file and a folder of one name ("a" and "a/b") make the archive
//   damaged: BadZipFile naming both, before anything is written.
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
// Every file is written whole or the extraction stops: a write the file system refuses (full
// disk, read-only folder, a name it cannot hold, an I/O error) throws its filesystem_error, and
// entry data that is damaged, fails its CRC, is encrypted, uses a method other than stored or
// deflate, or holds fewer or more bytes than the entry's declared uncompressed size throws
// BadZipFile naming the entry. The data is inflated here rather than by minizip, which stops
// quietly at the declared size: an entry that inflates beyond it (a zip bomb) is written up to
// that size and no further before it throws, so no archive writes more than its central
// directory declares. Whatever was written before a failure stays, the failed file as far as it
// got.
//
// Entries are written on several threads at once (one per core by default), each reading the
// archive through a handle of its own, and the result is the one entry after entry would give.
// The workers write data only, into files that have no name yet, up to 128 entries ahead; the
// thread that called extractAll names each file at its entry's turn, makes every folder and
// sends every report, all in archive order. So the files that show, their contents, modes and
// times, and the failure thrown are those of a serial extraction: when entries fail, the first of
// them in archive order is reported, the entries before it stay, and none after it is ever named
// (what was written ahead of them vanishes). On a file system without unnamed files (O_TMPFILE),
// for a folder below the target that is another file system, and from the first entry that could
// not be written ahead on, entries are written one after the other by the calling thread.
//
// Progress: a Notice "unzip://<target folder>" on the caller's monitor; then, through a
// MultiFilesProgressMonitor made from the entries' names and sizes, for every extracted file a
// Progress after each 100th block of 8,192 bytes, and Progress and Completed with the entry's
// size once the file is written whole and checked. Folders and files left in place (no
// overwrite) report nothing. Reports go out on the thread that called extractAll, file after file
// in archive order, whichever thread writes the data: an entry written ahead reports its blocks
// when its turn comes. The monitor's answers are not looked at: extraction cannot be stopped
// through it.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/contained_folder.h"
#include "support/multi_files_progress_monitor.h"
#include "support/progress_monitor.h"
#include "support/zip/zip_errors.h"

namespace quorin::common::cloud {

// Extracts every entry of the archive at `archivePath` into `targetFolder`, replacing existing
// files when `overwrite` is true, on `threads` threads as ZipExtractor does. Throws what
// ZipExtractor::extractAll throws, after the archive has been closed. Contract: `monitor` is not
// null.
void unzipArchive(const std::filesystem::path& archivePath,
                  const std::filesystem::path& targetFolder, bool overwrite,
                  std::shared_ptr<ProgressMonitor> monitor, unsigned threads = 0);

// The bytes the archive's file entries declare uncompressed, summed from its central directory
// (saturating at the largest count): what extracting it writes at most. Throws BadZipFile when
// the archive is missing, no zip archive or damaged in its directory.
std::uint64_t declaredContentSize(const std::filesystem::path& archivePath);

class ZipExtractor {
public:
    // Opens the archive when something exists at `archivePath` and minizip can read it as a zip
    // archive; otherwise the extractor holds no archive and extractAll fails with
    // InternalZipError. `threads` is how many entries extractAll writes at once, 0 meaning one
    // per core (std::thread::hardware_concurrency(), at least 1). With 1, or for an archive of
    // one file, the calling thread writes them one after the other and starts no other; with
    // more, that many threads write and the calling thread names, makes folders and reports.
    // Contract: `monitor` is not null.
    ZipExtractor(const std::filesystem::path& archivePath, bool overwrite,
                 std::shared_ptr<ProgressMonitor> monitor, unsigned threads = 0);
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
    //   directory, entry headers or entry data, or a name would leave the folder;
    // - std::filesystem::filesystem_error when a file or folder of an entry cannot be written
    //   whole, naming its path.
    // Whatever was extracted before the failure stays.
    void extractAll(const std::filesystem::path& targetFolder);

private:
    struct ArchiveCloser {
        void operator()(void* archive) const;
    };

    std::unique_ptr<void, ArchiveCloser> archive_;
    std::filesystem::path archivePath_;
    bool overwrite_;
    std::shared_ptr<ProgressMonitor> monitor_;
    unsigned threads_;
};

}  // namespace quorin::common::cloud
