#pragma once

// Which reference ids and file names the service accepts. Both become path elements under the
// data folder, so anything that could step out of it, or that the listing could not carry as
// JSON text, is refused here, before any file-system call sees it.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace quorin::service {

// Longest reference id accepted; the downloader's own field holds 32 characters.
constexpr std::size_t kMaxRefIdLength = 128;
// Longest file name accepted, the usual limit of Linux file systems.
constexpr std::size_t kMaxFileNameLength = 255;

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// Bytes in the UTF-8 sequence that `lead` starts, or 0 when no valid sequence starts so (a
// stray continuation byte, an overlong two-byte lead, a lead beyond U+10FFFF).
std::size_t utf8SequenceLength(unsigned char lead);

// 1 to kMaxRefIdLength characters, each an ASCII letter, digit, '-' or '_'.
bool isSafeRefId(std::string_view refid);

// One path element: not empty, not "." or "..", no '/', no NUL, valid UTF-8, at most
// kMaxFileNameLength bytes. Blanks, '#' and other punctuation are fine.
bool isSafeFileName(std::string_view name);

// Whether `name` begins with '.': a writer's file not yet renamed into place (".tmp-setup.zip"),
// which is neither listed nor served.
bool isHiddenName(std::string_view name);

// Whether `path` is `root` or lies below it, element by element; both absolute and normal (as
// fs::canonical gives them), since "a/../b" is not looked through.
bool isAtOrBelow(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace quorin::service
