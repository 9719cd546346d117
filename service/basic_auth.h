#pragma once

// HTTP Basic authentication of the file-set listing against the one configured user.
//
// Only a SHA-256 digest of "user:password" is kept; a presented credential is digested the
// same way and the two digests are compared in constant time, so neither the comparison's
// duration nor a memory dump gives the password away.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorin::service {

// Length of the password the downloader carries: ASCII letters and digits only.
constexpr std::size_t kPasswordLength = 40;

// The password held in `file`: exactly kPasswordLength ASCII letters and digits, optionally
// followed by one line end. Throws std::runtime_error with a message that names the file and
// the problem but never quotes the file's content.
std::string readPasswordFile(const std::filesystem::path& file);

// The bytes of standard Base64 text (with padding), or empty when `text` is not such text.
std::optional<std::string> decodeBase64(std::string_view text);

class BasicAuth {
  public:
    BasicAuth(std::string_view user, std::string_view password);

    // Whether an Authorization header value carries the configured user and password.
    bool accepts(std::string_view authorization) const;

  private:
    std::array<unsigned char, 32> expected_{};
};

}  // namespace quorin::service
