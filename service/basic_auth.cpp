#include "service/basic_auth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace quorin::service {
namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view text) {
    Digest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

bool isAsciiAlphanumeric(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

std::string_view withoutLineEnd(std::string_view text) {
    if (text.ends_with("\r\n")) {
        return text.substr(0, text.size() - 2);
    }
    if (text.ends_with('\n')) {
        return text.substr(0, text.size() - 1);
    }
    return text;
}

// The credential part of "Basic <credential>"; the scheme name is case-insensitive.
std::optional<std::string_view> basicCredential(std::string_view authorization) {
    constexpr std::string_view kScheme = "basic ";
    if (authorization.size() <= kScheme.size()) {
        return std::nullopt;
    }
    for (std::size_t at = 0; at < kScheme.size(); ++at) {
        const char c = authorization[at];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != kScheme[at]) {
            return std::nullopt;
        }
    }
    std::string_view credential = authorization.substr(kScheme.size());
    const std::size_t first = credential.find_first_not_of(' ');
    const std::size_t last = credential.find_last_not_of(' ');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    return credential.substr(first, last - first + 1);
}

}  // namespace

std::string readPasswordFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read the password file " + file.string());
    }
    // One byte more than the longest valid content is enough to tell it is too long.
    std::string content(kPasswordLength + 3, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(in.gcount()));
    const std::string_view password = withoutLineEnd(content);
    bool wellFormed = password.size() == kPasswordLength;
    for (const char c : password) {
        wellFormed = wellFormed && isAsciiAlphanumeric(c);
    }
    std::string result(password);
    OPENSSL_cleanse(content.data(), content.size());
    if (!wellFormed) {
        OPENSSL_cleanse(result.data(), result.size());
        throw std::runtime_error("the password file " + file.string() + " must hold exactly " +
                                 std::to_string(kPasswordLength) +
                                 " ASCII letters and digits (one line end after them is allowed)");
    }
    return result;
}

std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int bitCount = 0;
    for (const char c : text.substr(0, text.size() - padding)) {
        const int value = base64Value(c);
        if (value < 0) {
            return std::nullopt;
        }
        bits = (bits << 6 | static_cast<std::uint32_t>(value)) & 0xFFFFFF;
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            bytes += static_cast<char>(bits >> bitCount & 0xFF);
        }
    }
    return bytes;
}

BasicAuth::BasicAuth(std::string_view user, std::string_view password) {
    std::string pair;
    pair.reserve(user.size() + 1 + password.size());
    pair.append(user).append(":").append(password);
    expected_ = sha256(pair);
    OPENSSL_cleanse(pair.data(), pair.size());
}

bool BasicAuth::accepts(std::string_view authorization) const {
    const auto credential = basicCredential(authorization);
    if (!credential) {
        return false;
    }
    auto pair = decodeBase64(*credential);
    if (!pair) {
        return false;
    }
    const Digest presented = sha256(*pair);
    OPENSSL_cleanse(pair->data(), pair->size());
    return CRYPTO_memcmp(presented.data(), expected_.data(), expected_.size()) == 0;
}

}  // namespace quorin::service
