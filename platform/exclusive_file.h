#pragma once

// A plain file that only this program writes to, so that its bytes never reach another file.
//
// A fresh file replaces whatever stood at its name (a link, a file with other names) and is
// created exclusively, so nothing that appears at the name meanwhile is written through. A file
// to append to is opened without following a link at its name and taken only when it is a plain
// file with no other name: appending to a file that is also named elsewhere (an installer folder
// of an earlier run) would change that one too.

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/file_handle.h"

namespace quorin::platform {

class ExclusiveFile {
public:
    ExclusiveFile() = default;  // invalid
    // Removes what stands at `path` and creates an empty file there. Invalid, with `error` set,
    // when either fails.
    static ExclusiveFile createAfresh(const std::filesystem::path& path, std::error_code& error);
    // Opens the file at `path` to write at its end. Invalid with `error` set when it cannot be
    // opened; invalid with `refusal` set when it is no plain file of its own.
    static ExclusiveFile openToAppend(const std::filesystem::path& path, std::error_code& error,
                                      std::string& refusal);

    // openToAppend's refusal, on every system.
    static constexpr const char* kNotPlainFile =
        "the partial file is no plain file of its own (it has other names)";

    bool valid() const { return handle_.valid(); }
    // Writes all of `data`, retrying after interruptions; `written` counts what reached the
    // file, also when the error that is answered stopped it short.
    std::error_code write(const char* data, std::size_t size, std::size_t& written);
    std::error_code close() { return handle_.close(); }

private:
    explicit ExclusiveFile(FileHandle handle) : handle_(std::move(handle)) {}

    FileHandle handle_;
};

}  // namespace quorin::platform
