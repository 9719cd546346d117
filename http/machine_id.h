#pragma once

// The short identifier of this computer that the file-list request carries ("machineid").
//
// It is not read from the hardware at every call. The first call on a computer makes a value
// once: the processor's letters (below), sealed for this computer with a fresh random element, so
// two computers with the same processor still get different values. The Base64 text of the
// sealed bytes is stored, and the identifier is a short SHA-256 digest of that stored text. It
// therefore stays the same for as long as the stored value exists; nothing is cached in memory,
// every call reads the store again. The program never unseals the value: the sealing only makes
// a value that belongs to this computer.
//
// Every system keeps a machine-wide value, readable by every user, and a per-user fallback: a
// user who may not write the machine-wide store while nothing is stored yet gets a per-user value
// instead. Reading tries the machine-wide value first, then the per-user one.
//
// Linux: sealed with AES-256-GCM under a key derived from /etc/machine-id and a fixed entropy text
// of the installation, with a random nonce. The value is the file "QuorinLabs/cidra" under
// /var/lib, else under $XDG_STATE_HOME (default ~/.local/state). Writes go to a temporary file in
// the same folder that is then renamed over the old name, so a reader never sees half a value,
// and a symbolic link planted at the store's folder or file is never followed (a link at the file
// is replaced, its target untouched).
//
// Windows: sealed by the system's data protection (CryptProtectData) with the same entropy text;
// the machine-wide value is sealed for the computer (any of its users could unseal it), the
// per-user one for the user. The value is the text value "cidra" of the registry key
// "SOFTWARE\QuorinLabs" in HKEY_LOCAL_MACHINE, else in HKEY_CURRENT_USER. Setting a registry
// value replaces it whole, so a reader never sees half a value either.
//
// Two processes that both find no value at the same moment each store one; the later one wins.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorin::common::cloud {

struct MachineIdStore {
    // Where the machine-wide value is kept, created when missing. Linux: the folder that holds
    // "QuorinLabs/cidra". Windows: the registry key that holds "QuorinLabs", written with its
    // root key's name first ("HKEY_LOCAL_MACHINE\SOFTWARE"; also HKEY_CURRENT_USER, or HKLM
    // and HKCU), so that tests can point it at a scratch key of their own.
    std::filesystem::path machineRoot;
    // The same for the per-user fallback; empty when the user has none (then there is no
    // fallback).
    std::filesystem::path userRoot;
    // Linux: the text the sealing key is derived from. Windows seals without it.
    std::filesystem::path machineIdFile;

    // Linux: /var/lib; $XDG_STATE_HOME when it is an absolute path, else $HOME/.local/state, else
    // none; /etc/machine-id. Windows: HKEY_LOCAL_MACHINE\SOFTWARE; HKEY_CURRENT_USER\Software.
    static MachineIdStore fromEnvironment();
};

// 12 upper-case hexadecimal digits: the first 6 bytes of the SHA-256 digest of the stored text.
// Empty when no value was stored and none could be stored. Reports no failure, and throws only
// std::bad_alloc.
//
// When the sealing fails (for instance, on Linux, /etc/machine-id is missing, unreadable or
// empty), an empty text is stored and the identifier is the digest of the empty text,
// E3B0C44298FC; the next call reads that empty text as "nothing stored" and tries to make a
// value again.
std::string getMachineId(const MachineIdStore& store);
// The same with MachineIdStore::fromEnvironment(), or the store set by overrideMachineIdStore().
std::string getMachineId();

// Makes getMachineId() use `store` (nullopt: the environment's again). For tests, which must not
// write the machine-wide store.
void overrideMachineIdStore(std::optional<MachineIdStore> store);

// The pieces of the identifier, exposed for the tests.
namespace machine_id_detail {

// The 80 letters and digits mixed into the sealing, a constant of the installation. On Linux it
// keeps this program's key apart from every other use of /etc/machine-id, which machine-id(5)
// asks programs not to use as it is; on Windows it is the data protection's extra entropy. Not a
// secret: nothing depends on hiding it.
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

// Each system's half of getMachineId().
//
// The stored text under `root` (a MachineIdStore root), or empty when there is none or it cannot
// be read. A stored text ends at its first NUL; one longer than 8,192 characters counts as none.
std::string readStoredText(const std::filesystem::path& root);
// Stores `text` under `root`, replacing what was there; false when it cannot.
bool storeText(const std::filesystem::path& root, std::string_view text, bool machineWide);
// The Base64 text (base64Text) of `plain` sealed for the machine-wide store or, with
// `machineWide` false, for the per-user one; empty when the sealing fails.
std::string sealedText(std::string_view plain, const MachineIdStore& store, bool machineWide);

}  // namespace machine_id_detail
}  // namespace quorin::common::cloud
