#include "http/machine_id.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "http/machine_id_linux.h"
#include "platform/file_descriptor.h"

namespace quorin::common::cloud {
namespace {

using namespace machine_id_detail;

constexpr const char* kFolderName = "QuorinLabs";
constexpr const char* kValueName = "cidra";
// The stored text is a few dozen characters; anything longer than this is not ours.
constexpr std::size_t kMaxStoredSize = 8192;

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using Descriptor = platform::FileDescriptor;

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct KeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

const unsigned char* bytesOf(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

std::string_view trimTrailingSpace(std::string_view text) {
    const auto end = text.find_last_not_of(" \t\r\n");
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

// Reads the whole content of the regular file open at `fd`, at most kMaxStoredSize bytes; false
// when it is something else, cannot be read or is longer.
bool readRegularFile(int fd, std::string& content) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    content.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            return true;
        }
        content.append(buffer, static_cast<std::size_t>(got));
        if (content.size() > kMaxStoredSize) {
            return false;
        }
    }
}


// Creates `folder` and its missing parents with `mode`. Existing folders are left as they are.
bool createFolders(const std::filesystem::path& folder, mode_t mode) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
            return false;
        }
    }
    std::error_code error;
    return std::filesystem::is_directory(folder, error);
}


std::string readMachineIdText(const std::filesystem::path& file) {
    if (file.empty()) {
        return {};
    }
    const Descriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    std::string content;
    if (!fd.valid() || !readRegularFile(fd.get(), content)) {
        return {};
    }
    return content;
}

}  // namespace

namespace machine_id_detail {

std::string readStoredText(const std::filesystem::path& root) {
    if (root.empty()) {
        return {};
    }
    const Descriptor rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.valid()) {
        return {};
    }
    const Descriptor folderFd(
        ::openat(rootFd.get(), kFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd.valid()) {
        return {};
    }
    // O_NONBLOCK: a FIFO planted at the name must not hold the caller up; it is refused below.
    const Descriptor fd(
        ::openat(folderFd.get(), kValueName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::string content;
    if (!fd.valid() || !readRegularFile(fd.get(), content)) {
        return {};
    }
    // Like a registry text value, the text ends at the first NUL.
    content.resize(std::min(content.size(), content.find('\0')));
    return content;
}

// QuorinLabs/cidra replaces whatever non-folder stood at that name. The root itself is resolved
// normally (it is chosen by the caller, not by other users); below it no link is followed.
bool storeText(const std::filesystem::path& root, std::string_view text, bool machineWide) {
    if (root.empty()) {
        return false;
    }
    // Everyone reads the machine-wide value; the per-user one is nobody else's business.
    const mode_t folderMode = machineWide ? 0755 : 0700;
    const mode_t fileMode = machineWide ? 0644 : 0600;
    if (!createFolders(root, folderMode)) {
        return false;
    }
    const Descriptor rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.valid()) {
        return false;
    }
    const bool created = ::mkdirat(rootFd.get(), kFolderName, folderMode) == 0;
    if (!created && errno != EEXIST) {
        return false;
    }
    const Descriptor folderFd(
        ::openat(rootFd.get(), kFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd.valid()) {
        return false;
    }
    if (created) {
        // The umask must not hide the machine-wide value from other users.
        ::fchmod(folderFd.get(), folderMode);
    }

    const std::string_view pieces[] = {text};
    return platform::replaceFile(folderFd.get(), kValueName, pieces, fileMode) == 0;
}

std::vector<unsigned char> sealingKey(std::string_view machineIdText) {
    const std::string_view material = trimTrailingSpace(machineIdText);
    if (material.empty()) {
        return {};
    }
    const std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    std::vector<unsigned char> key(kKeySize);
    std::size_t length = key.size();
    if (!context || EVP_PKEY_derive_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_salt(context.get(), bytesOf(kEntropyText),
                                    static_cast<int>(kEntropyText.size())) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(context.get(), bytesOf(material),
                                   static_cast<int>(material.size())) <= 0 ||
        EVP_PKEY_derive(context.get(), key.data(), &length) <= 0 || length != kKeySize) {
        return {};
    }
    return key;
}

std::vector<unsigned char> seal(std::string_view plain, std::string_view machineIdText) {
    const std::vector<unsigned char> key = sealingKey(machineIdText);
    if (key.empty()) {
        return {};
    }
    std::vector<unsigned char> sealed(kNonceSize + plain.size() + kTagSize);
    unsigned char* const nonce = sealed.data();
    unsigned char* const cipherText = nonce + kNonceSize;
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
        return {};
    }
    const std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context(EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                            nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(context.get(), cipherText, &written, bytesOf(plain),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), cipherText + written, &finalWritten) != 1 ||
        static_cast<std::size_t>(written) + static_cast<std::size_t>(finalWritten) !=
            plain.size() ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            cipherText + plain.size()) != 1) {
        return {};
    }
    return sealed;
}

std::string sealedText(std::string_view plain, const MachineIdStore& store, bool) {
    const std::vector<unsigned char> sealed = seal(plain, readMachineIdText(store.machineIdFile));
    return base64Text(sealed);
}

}  // namespace machine_id_detail

MachineIdStore MachineIdStore::fromEnvironment() {
    MachineIdStore store;
    store.machineRoot = "/var/lib";
    // Relative values are invalid by the XDG rules and must be ignored.
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (state != nullptr && std::filesystem::path(state).is_absolute()) {
        store.userRoot = state;
    } else if (home != nullptr && std::filesystem::path(home).is_absolute()) {
        store.userRoot = std::filesystem::path(home) / ".local" / "state";
    }
    store.machineIdFile = "/etc/machine-id";
    return store;
}

}  // namespace quorin::common::cloud
