#pragma once

// The short identifier of this computer that the file-list request carries ("machineid").
//
// It is not read from the hardware at every call. The first call on a computer makes a value
// once: the processor's letters (below), sealed with AES-256-GCM under a key derived from
// /etc/machine-id and a fixed entropy text of the installation, with a fresh random nonce, so
// two computers with the same processor still get different values. The Base64 text of the
// sealed bytes is stored in a file, and the identifier is a short SHA-256 digest of that stored
// text. It therefore stays the same for as long as the stored file exists; nothing is cached in
// memory, every call reads the store again. The program never unseals the value: the sealing
// only makes a value that belongs to this computer.
//
// The store: "QuorinLabs/cidra" under the machine-wide root (/var/lib), readable by every user.
// A user who may not write there while nothing is stored yet gets a per-user store under
// $XDG_STATE_HOME (default ~/.local/state) instead. Reading tries the machine-wide file first,
// then the per-user one. Writes go to a temporary file in the same folder that is then renamed
// over the old name, so a reader never sees half a value, and a symbolic link planted at the
// store's folder or file is never followed (a link at the file is replaced, its target untouched).
// Two processes that both find no value at the same moment each store one; the later rename wins.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::common::cloud {

struct MachineIdStore {
    // Folder that holds "QuorinLabs/cidra" for every user; created when missing.
    std::filesystem::path machineRoot;
    // Folder of the per-user fallback; empty when the user has none (then there is no fallback).
    std::filesystem::path userRoot;
    // The text the sealing key is derived from.
    std::filesystem::path machineIdFile;

    // /var/lib; $XDG_STATE_HOME when it is an absolute path, else $HOME/.local/state, else none;
    // /etc/machine-id.
    static MachineIdStore fromEnvironment();
};

// 12 upper-case hexadecimal digits: the first 6 bytes of the SHA-256 digest of the stored text.
// Empty when no value was stored and none could be stored. Reports no failure, and throws only
// std::bad_alloc.
//
// When the sealing fails (for instance /etc/machine-id is missing, unreadable or empty), an
// empty text is stored and the identifier is the digest of the empty text, E3B0C44298FC; the
// next call reads that empty text as "nothing stored" and tries to make a value again.
std::string getMachineId(const MachineIdStore& store);
// The same with MachineIdStore::fromEnvironment(), or the store set by overrideMachineIdStore().
std::string getMachineId();

// Makes getMachineId() use `store` (nullopt: the environment's again). For tests, which must not
// write the machine-wide store.
void overrideMachineIdStore(std::optional<MachineIdStore> store);

// The pieces of the identifier, exposed for the tests.
namespace machine_id_detail {

// The 80 letters and digits mixed into the sealing key, a constant of the installation. It keeps
// this program's key apart from every other use of /etc/machine-id, which machine-id(5) asks
// programs not to use as it is. Not a secret: nothing depends on hiding it.
extern const std::string_view kEntropyText;

// The processor signature word (CPUID leaf 1, EAX) on x86; 0 on other processors.
std::uint32_t processorSignature();

// 8 letters "A".."P": the signature masked with 0x0FFF3FF0 (stepping, bits 14-15 and 28-31
// cleared), one letter "A" + nibble per 4 bits, least significant nibble first.
std::string processorLetters(std::uint32_t signature);

// Standard Base64 ("+" "/" and "=" padding), with a line feed after every 72 characters when
// more characters follow; the padding is not counted. Empty input gives empty text.
std::string base64Text(std::span<const unsigned char> bytes);

// The identifier of a stored text: see getMachineId().
std::string identifierOf(std::string_view storedText);

// The 32-byte AES key for the contents of /etc/machine-id: HKDF-SHA256 with the text (trailing
// white space removed) as key material and kEntropyText as salt. Empty when the text is empty
// (after that trimming) or the derivation fails.
std::vector<unsigned char> sealingKey(std::string_view machineIdText);

// nonce (12 random bytes), AES-256-GCM ciphertext of `plain`, tag (16 bytes). Empty when the key
// cannot be derived or the cipher fails.
std::vector<unsigned char> seal(std::string_view plain, std::string_view machineIdText);

}  // namespace machine_id_detail
}  // namespace quorin::common::cloud
