/*
 * Builds the machine identifier: read the stored text from the machine-wide store, else the
 * per-user one; if neither has one, seal the processor letters and store the result, machine-wide
 * first. The identifier is then derived from the stored text alone, so each call returns the same
 * value while that text stays.
 */
#include "http/machine_id.h"

#include <algorithm>
#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "support/signing_key.h"

namespace quorin::common::cloud {
namespace machine_id_detail {

const std::string_view kEntropyText =
    "MHTOJHO1KUSO6IA1qeVJ8RLuacBOBF9NEqJmeVbk8jEzLlbQRPMhmfSuwPEM7MXKNeOCgs1dgo0D9SeU";

namespace {

constexpr std::size_t kBase64LineLength = 72;
constexpr std::size_t kIdentifierDigits = 12;

}  // namespace

std::uint32_t processorSignature() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return 0;
    }
    return eax;
#else
    return 0;
#endif
}

std::string processorLetters(std::uint32_t signature) {
    // Example: signature 0x000306A9 masks to 0x000306A0, whose nibbles from the low end (0, A, 6,
    // 0, 3, 0, 0, 0) give "AKGADAAA".
    const std::uint32_t masked = signature & 0x0FFF3FF0u;
    std::string letters;
    for (unsigned shift = 0; shift < 32; shift += 4) {
        letters += static_cast<char>('A' + ((masked >> shift) & 0xFu));
    }
    return letters;
}

std::string base64Text(std::span<const unsigned char> bytes) {
    using Encoder = boost::archive::iterators::base64_from_binary<
        boost::archive::iterators::transform_width<const unsigned char*, 6, 8>>;
    std::string text;
    text.reserve(bytes.size() / 3 * 4 + bytes.size() / 54 + 4);
    std::size_t onLine = 0;
    const Encoder end(bytes.data() + bytes.size());
    for (Encoder it(bytes.data()); it != end; ++it) {
        // The line feed is written before the next character, so a text of exactly 72 characters
        // gets none at its end.
        if (onLine == kBase64LineLength) {
            text += '\n';
            onLine = 0;
        }
        text += static_cast<char>(*it);
        ++onLine;
    }
    // The iterators stop at the last encoded bit; the padding is ours to add.
    text.append((3 - bytes.size() % 3) % 3, '=');
    return text;
}

std::string identifierOf(std::string_view storedText) {
    std::string identifier;
    try {
        identifier = sha256Hex(storedText).substr(0, kIdentifierDigits);
    } catch (const std::runtime_error&) {
        return {};
    }
    std::transform(identifier.begin(), identifier.end(), identifier.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    return identifier;
}

}  // namespace machine_id_detail

std::string getMachineId(const MachineIdStore& store) {
    using namespace machine_id_detail;
    std::string text = readStoredText(store.machineRoot);
    if (text.empty()) {
        text = readStoredText(store.userRoot);
    }
    if (text.empty()) {
        const std::string letters = processorLetters(processorSignature());
        // The per-user store stands in only where the machine-wide one cannot be written (a
        // program without administrator rights); its value is sealed for that user alone.
        text = sealedText(letters, store, true);
        // When the machine-wide write fails, the value is sealed again for the per-user store
        // rather than reusing the machine-wide sealing; an empty userRoot makes that store fail
        // too.
        if (!storeText(store.machineRoot, text, true)) {
            text = sealedText(letters, store, false);
            if (!storeText(store.userRoot, text, false)) {
                return {};
            }
        }
    }
    return identifierOf(text);
}

namespace {
std::mutex storeOverrideMutex;
std::optional<MachineIdStore> storeOverride;
}  // namespace

void overrideMachineIdStore(std::optional<MachineIdStore> store) {
    std::lock_guard guard(storeOverrideMutex);
    storeOverride = std::move(store);
}

std::string getMachineId() {
    std::optional<MachineIdStore> store;
    {
        std::lock_guard guard(storeOverrideMutex);
        // The store is copied under the lock and used after it is released, so the file or
        // registry work in getMachineId never holds the mutex.
        store = storeOverride;
    }
    return getMachineId(store ? *store : MachineIdStore::fromEnvironment());
}

}  // namespace quorin::common::cloud
