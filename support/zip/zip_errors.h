#pragma once

// The failures of zip extraction. Each carries only its message, which what() returns whole.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace quorin::common::cloud {

class ZipException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The archive itself is wrong: its structure is damaged (central directory, entry headers), an
// entry's data is damaged, fails its CRC or holds more or fewer bytes than its declared size, or
// an entry's name would put it outside the target folder.
class BadZipFile : public ZipException {
public:
    BadZipFile();
    // The same message followed by ": " and `detail` (which entry, what was wrong).
    explicit BadZipFile(const std::string& detail);
};

// Every other failure minizip reports: no archive open (missing, or not a zip archive at all),
// a parameter or internal error, an I/O or zlib error.
class InternalZipError : public ZipException {
public:
    InternalZipError();
};

// The target folder is not a folder. The message ends with the folder's path.
class InvalidDirectory : public ZipException {
public:
    explicit InvalidDirectory(const std::filesystem::path& folder);
};

// An archive that cannot be unpacked because of what it holds (BadZipFile or InternalZipError),
// named for the user: "Damaged archive <file name>: <what the cause said>".
class DamagedArchive : public ZipException {
  public:
    DamagedArchive(const std::filesystem::path& archive, const std::string& cause);
};

// Passes minizip's OK and end-of-entry-list statuses; a bad zip file or a CRC error throws
// BadZipFile, any other status InternalZipError.
void checkZipStatus(int status);

}  // namespace quorin::common::cloud
