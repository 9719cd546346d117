/*
 * Converts a wide path to the ANSI code page, taking only exact conversions. When the full path
 * has a character the code page lacks, it tries the path's short 8.3 form instead, and returns an
 * empty string when neither converts.
 */
#include "platform/narrow_file_name.h"

#include <windows.h>

#include <climits>
#include <optional>

namespace quorin::platform {
namespace {

// Only an exact conversion: a best-fit or default character would name another file.
std::optional<std::string> inAnsiCodePage(const std::wstring& text) {
    // An empty text has no name to give, and the length must fit the int that WideCharToMultiByte
    // takes.
    if (text.empty() || text.size() > INT_MAX / 4) {
        return std::nullopt;
    }
    const int size = static_cast<int>(text.size());
    BOOL lossy = FALSE;
    // With no buffer the call only counts the bytes needed and sets lossy when some character had
    // no exact match.
    const int bytes = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), size,
                                            nullptr, 0, nullptr, &lossy);
    if (bytes <= 0 || lossy) {
        return std::nullopt;
    }
    std::string narrow(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), size, narrow.data(), bytes,
                          nullptr, &lossy);
    return lossy ? std::nullopt : std::optional(narrow);
}

std::wstring shortForm(const std::wstring& path) {
    // With no buffer the call returns the size needed including the terminator, and 0 on failure.
    const DWORD needed = ::GetShortPathNameW(path.c_str(), nullptr, 0);
    if (needed == 0) {
        return {};
    }
    std::wstring shortPath(needed, L'\0');
    const DWORD length = ::GetShortPathNameW(path.c_str(), shortPath.data(), needed);
    // A result of needed or more is again a size request, meaning the short name grew between the
    // two calls.
    if (length == 0 || length >= needed) {
        return {};
    }
    shortPath.resize(length);
    return shortPath;
}

}  // namespace

std::string narrowFileName(const std::filesystem::path& path) {
    if (std::optional<std::string> ansi = inAnsiCodePage(path.native())) {
        return *ansi;
    }
    // An empty short form fails the empty check in inAnsiCodePage, so that case also ends in an
    // empty string.
    return inAnsiCodePage(shortForm(path.native())).value_or(std::string());
}

}  // namespace quorin::platform
