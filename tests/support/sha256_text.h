#pragma once

// The SHA-256 of bytes in memory as a listing gives it: 64 lower-case hex digits. Computed by
// another library than the program's digests (OpenSSL's one-shot call on Linux, libgcrypt's on
// Windows, where the program digests with CNG), so a test compares the program against an
// independent answer.

#include <string>

namespace quorin::test {

std::string sha256Hex(const std::string& data);

}  // namespace quorin::test
