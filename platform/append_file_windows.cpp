#include "platform/append_file.h"

#include <stdio.h>

#include "platform/utf16_windows.h"

namespace quorin::platform {

std::FILE* openForAppending(const std::string& utf8Name) {
    // Binary: the bytes as on Linux, no carriage return added before each line feed.
    return ::_wfopen(utf8ToUtf16(utf8Name).c_str(), L"ab");
}

}  // namespace quorin::platform
