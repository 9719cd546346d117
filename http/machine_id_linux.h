#pragma once

// The Linux sealing of the machine identifier, exposed for its tests: AES-256-GCM under a key
// derived from the text of /etc/machine-id.

#include <string_view>
#include <vector>

namespace quorin::common::cloud::machine_id_detail {

// The 32-byte AES key for the contents of /etc/machine-id: HKDF-SHA256 with the text (trailing
// white space removed) as key material and kEntropyText as salt. Empty when the text is empty
// (after that trimming) or the derivation fails.
std::vector<unsigned char> sealingKey(std::string_view machineIdText);

// nonce (12 random bytes), AES-256-GCM ciphertext of `plain`, tag (16 bytes). Empty when the key
// cannot be derived or the cipher fails.
std::vector<unsigned char> seal(std::string_view plain, std::string_view machineIdText);

}  // namespace quorin::common::cloud::machine_id_detail
