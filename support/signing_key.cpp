#include "support/signing_key.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace quorin::common::cloud {
namespace {

constexpr std::string_view kPublicKeyPrefix = "ed25519:";
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kKeyIdBytes = 8;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kNotBase64 = -1;

constexpr std::array<int, 256> decodingTable() {
    std::array<int, 256> table{};
    table.fill(kNotBase64);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    }
    return table;
}

}  // namespace

std::string publicKeyText(std::string_view rawPublicKey) {
    return std::string(kPublicKeyPrefix) + base64Encode(rawPublicKey);
}

std::optional<std::string> parsePublicKeyText(std::string_view text) {
    if (!text.starts_with(kPublicKeyPrefix)) {
        return std::nullopt;
    }
    auto raw = base64Decode(text.substr(kPublicKeyPrefix.size()));
    if (!raw || raw->size() != kPublicKeySize) {
        return std::nullopt;
    }
    return raw;
}

std::string keyIdOf(std::string_view rawPublicKey) {
    return sha256Hex(rawPublicKey).substr(0, 2 * kKeyIdBytes);
}

std::string base64Encode(std::string_view bytes) {
    std::string text;
    text.reserve(4 * ((bytes.size() + 2) / 3));
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            const auto byte = i < count ? static_cast<unsigned char>(bytes[at + i]) : 0u;
            group = (group << 8) | byte;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            text += i <= count ? kAlphabet[(group >> (18 - 6 * i)) & 0x3F] : '=';
        }
    }
    return text;
}

std::optional<std::string> base64Decode(std::string_view text) {
    static constexpr std::array<int, 256> kTable = decodingTable();
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    std::string decoded;
    decoded.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int bitCount = 0;
    for (const char c : text.substr(0, text.size() - padding)) {
        const int value = kTable[static_cast<unsigned char>(c)];
        if (value == kNotBase64) {
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            decoded += static_cast<char>((bits >> bitCount) & 0xFF);
        }
    }
    // Only the canonical text of these bytes is accepted: no non-zero bits in the padding, so
    // one signature has exactly one text.
    if (base64Encode(decoded) != text) {
        return std::nullopt;
    }
    return decoded;
}

}  // namespace quorin::common::cloud
