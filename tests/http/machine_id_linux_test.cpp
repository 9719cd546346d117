/*
 * Tests the Linux machine identifier. A value is sealed with AES-256-GCM under a key derived from
 * the machine-id text and stored as Base64, in a machine-wide file or else a per-user file. The
 * identifier is then taken from that stored text. The fixture points a MachineIdStore at a
 * temporary directory and writes a machine-id text there, so getMachineId works only inside it.
 * decodeBase64 and unseal reopen a stored value with OpenSSL alone, apart from the code under
 * test. The store tests cover read order, permissions, symbolic links, unreadable texts and what
 * happens when there is no machine id.
 */
#include "http/machine_id.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http/machine_id_linux.h"
#include "tests/http/machine_id_checks.h"
#include "tests/test_util/env_override.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::common::cloud {
namespace {

namespace fs = std::filesystem;
using namespace machine_id_detail;

// The trailing line feed does not change the key, as the SealingKey test shows, so this text and
// the bare hex give the same key.
const std::string kMachineIdText = "5d1f3c0e8a9b4c7d9e2f1a3b4c5d6e7f\n";
using test::isIdentifier;
using test::kEmptyTextIdentifier;

// Base64 text without its line feeds, decoded by OpenSSL (which knows nothing of Boost).
std::vector<unsigned char> decodeBase64(const std::string& text) {
    std::string joined = text;
    joined.erase(std::remove(joined.begin(), joined.end(), '\n'), joined.end());
    // EVP_DecodeBlock writes 3 bytes for every 4 characters, counting padded positions; the extra
    // 3 bytes give headroom.
    std::vector<unsigned char> bytes(joined.size() / 4 * 3 + 3);
    const int length =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(joined.data()),
                        static_cast<int>(joined.size()));
    if (length < 0) {
        return {};
    }
    // EVP_DecodeBlock counts padded positions as output bytes, so one byte is dropped per '='. For
    // example, 8 characters ending in "==" decode to 6 bytes, which are cut to 4.
    const auto padding = static_cast<std::size_t>(std::count(joined.begin(), joined.end(), '='));
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

// What only the holder of the key can do: the sealed value really is nonce, ciphertext, tag.
std::string unseal(const std::vector<unsigned char>& sealed,
                   const std::vector<unsigned char>& key) {
    // A sealed value needs at least a 12-byte nonce and a 16-byte tag, 28 bytes in all, and
    // AES-256 needs a 32-byte key; anything else cannot be opened.
    if (sealed.size() < 28 || key.size() != 32) {
        return "<malformed>";
    }
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(
        EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // The layout is the nonce in bytes 0 to 11, then the ciphertext, then the tag in the last 16
    // bytes. The 36-byte values here leave 8 bytes of plain text.
    const std::size_t plainSize = sealed.size() - 28;
    // The 16 extra bytes give the decrypt calls room beyond the plain text they write.
    std::vector<unsigned char> plain(plainSize + 16);
    std::vector<unsigned char> tag(sealed.end() - 16, sealed.end());
    int written = 0;
    int finalWritten = 0;
    // The nonce is passed as the IV, and GCM's default IV length of 12 matches the layout. The tag
    // must be set before EVP_DecryptFinal_ex, which fails when the tag does not match the key and
    // the data.
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) !=
            1 ||
        EVP_DecryptUpdate(context.get(), plain.data(), &written, sealed.data() + 12,
                          static_cast<int>(plainSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(context.get(), plain.data() + written, &finalWritten) != 1) {
        return "<rejected>";
    }
    // Only the bytes that the two decrypt calls reported as written are returned.
    return std::string(plain.begin(), plain.begin() + written + finalWritten);
}

// ---- sealing ------------------------------------------------------------------------------------

TEST(SealingKey, DependsOnTheMachineIdTextButNotItsLineEnd) {
    // The key is 32 bytes, the size unseal requires; empty or blank text gives an empty key, which
    // seal treats as failure.
    const auto key = sealingKey("5d1f3c0e8a9b4c7d9e2f1a3b4c5d6e7f");
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(sealingKey("5d1f3c0e8a9b4c7d9e2f1a3b4c5d6e7f\n"), key);
    EXPECT_NE(sealingKey("5d1f3c0e8a9b4c7d9e2f1a3b4c5d6e70"), key);
    EXPECT_TRUE(sealingKey("").empty());
    EXPECT_TRUE(sealingKey(" \n").empty());
}

TEST(Seal, NonceCiphertextTagThatOnlyTheKeyOpens) {
    const auto first = seal("AKGADAAA", kMachineIdText);
    const auto second = seal("AKGADAAA", kMachineIdText);
    // 12 + 8 + 16 = 36 bytes: the nonce, the eight letters and the tag.
    ASSERT_EQ(first.size(), 12u + 8u + 16u);
    ASSERT_EQ(second.size(), first.size());
    EXPECT_NE(first, second);
    EXPECT_FALSE(std::equal(first.begin(), first.begin() + 12, second.begin()))
        << "every sealing takes a fresh nonce";

    const auto key = sealingKey(kMachineIdText);
    EXPECT_EQ(unseal(first, key), "AKGADAAA");
    EXPECT_EQ(unseal(second, key), "AKGADAAA");
    EXPECT_EQ(unseal(first, sealingKey("another machine")), "<rejected>");
    auto tampered = first;
    // Byte 14 lies in the ciphertext (bytes 12 to 19), so flipping one bit there must make the tag
    // check fail.
    tampered[14] ^= 1;
    EXPECT_EQ(unseal(tampered, key), "<rejected>");
}

TEST(Seal, FailsWithoutAMachineIdText) {
    // Without a machine-id text there is no key, so nothing is sealed.
    EXPECT_TRUE(seal("AKGADAAA", "").empty());
}

// ---- the store -------------------------------------------------------------------------------

class MachineIdStoreTest : public testing::Test {
protected:
    MachineIdStoreTest() {
        // Every path lies inside the temporary directory, and the per-user root follows the usual
        // layout under a home folder.
        store_.machineRoot = dir_ / "var-lib";
        store_.userRoot = dir_ / "home" / ".local" / "state";
        store_.machineIdFile = dir_ / "machine-id";
        test::writeFile(store_.machineIdFile, kMachineIdText);
    }

    fs::path machineFile() const { return store_.machineRoot / "QuorinLabs" / "cidra"; }
    fs::path userFile() const { return store_.userRoot / "QuorinLabs" / "cidra"; }

    test::TempDir dir_;
    MachineIdStore store_;
};

TEST_F(MachineIdStoreTest, FirstCallStoresASealedValueOfThisProcessor) {
    const std::string identifier = getMachineId(store_);
    EXPECT_TRUE(isIdentifier(identifier)) << identifier;

    ASSERT_TRUE(fs::is_regular_file(machineFile()));
    const std::string stored = test::readFile(machineFile());
    EXPECT_EQ(identifier, identifierOf(stored));
    // 36 sealed bytes encode to 36 / 3 × 4 = 48 Base64 characters with no padding, and 48 is below
    // the 72-character line, so there is no line feed.
    EXPECT_EQ(stored.size(), 48u) << "36 sealed bytes, no padding, no line feed";
    // The stored value opens to this processor's letters under the machine-id key.
    EXPECT_EQ(unseal(decodeBase64(stored), sealingKey(kMachineIdText)),
              processorLetters(processorSignature()));
    EXPECT_FALSE(fs::exists(userFile()));
}

TEST_F(MachineIdStoreTest, AStoredTextGivesTheSameIdentifierAtEveryCall) {
    fs::create_directories(machineFile().parent_path());
    // A text already stored is hashed as it stands; it is neither decoded nor unsealed first.
    const std::string text = "c3RvcmVkIGJ5IGFuIGVhcmxpZXIgcnVu";
    test::writeFile(machineFile(), text);
    for (int call = 0; call < 3; ++call) {
        EXPECT_EQ(getMachineId(store_), identifierOf(text));
    }
    EXPECT_EQ(test::readFile(machineFile()), text) << "a stored value is never changed";
}

TEST_F(MachineIdStoreTest, DeletingTheStoredValueMakesANewIdentifier) {
    const std::string first = getMachineId(store_);
    EXPECT_EQ(getMachineId(store_), first);
    // Once the stored file is gone, a fresh nonce makes a different sealed value, so the
    // identifier changes and then stays fixed again.
    fs::remove(machineFile());
    const std::string second = getMachineId(store_);
    EXPECT_TRUE(isIdentifier(second));
    EXPECT_NE(second, first);
    EXPECT_EQ(getMachineId(store_), second);
}

TEST_F(MachineIdStoreTest, MachineWideFileIsReadableByAllWhateverTheUmask) {
    // A umask of 077 would strip group and other bits from anything created normally, so the
    // expected 0644 and 0755 show that the store sets these modes itself.
    const mode_t oldMask = ::umask(077);
    getMachineId(store_);
    ::umask(oldMask);
    EXPECT_EQ(fs::status(machineFile()).permissions(), static_cast<fs::perms>(0644));
    EXPECT_EQ(fs::status(machineFile().parent_path()).permissions(), static_cast<fs::perms>(0755));
    // Nothing left of the temporary file the value was written through.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(machineFile().parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"cidra"});
}

TEST_F(MachineIdStoreTest, UnwritableMachineStoreFallsBackToThePerUserStore) {
    // A root below a regular file cannot be made, not even by root.
    test::writeFile(dir_ / "plain-file", "x");
    // Directories cannot be created below a regular file, which makes the machine-wide store
    // unusable without depending on permissions.
    store_.machineRoot = dir_ / "plain-file" / "var-lib";

    const std::string identifier = getMachineId(store_);
    EXPECT_TRUE(isIdentifier(identifier)) << identifier;
    ASSERT_TRUE(fs::is_regular_file(userFile()));
    EXPECT_EQ(identifier, identifierOf(test::readFile(userFile())));
    // The per-user file gets 0600, unlike the machine-wide file's 0644.
    EXPECT_EQ(fs::status(userFile()).permissions(), static_cast<fs::perms>(0600));
    EXPECT_EQ(getMachineId(store_), identifier);
}

TEST_F(MachineIdStoreTest, NoStoreAtAllGivesAnEmptyIdentifier) {
    test::writeFile(dir_ / "plain-file", "x");
    store_.machineRoot = dir_ / "plain-file" / "var-lib";
    // An empty userRoot means there is no per-user store. The identifier is then empty, not the
    // identifier of empty text.
    store_.userRoot.clear();
    EXPECT_EQ(getMachineId(store_), "");

    // A per-user root that cannot be created also gives the empty identifier.
    store_.userRoot = dir_ / "plain-file" / "state";
    EXPECT_EQ(getMachineId(store_), "");
}

TEST_F(MachineIdStoreTest, MachineWideValueIsReadFirstAndPerUserValueSecond) {
    fs::create_directories(userFile().parent_path());
    test::writeFile(userFile(), "dXNlcg==");
    // The per-user value is used while no machine-wide file exists, and it is not copied there.
    EXPECT_EQ(getMachineId(store_), identifierOf("dXNlcg=="));
    EXPECT_FALSE(fs::exists(machineFile())) << "a per-user value is used, not replaced";

    fs::create_directories(machineFile().parent_path());
    test::writeFile(machineFile(), "bWFjaGluZQ==");
    // Once a machine-wide file exists, it takes precedence over the per-user one.
    EXPECT_EQ(getMachineId(store_), identifierOf("bWFjaGluZQ=="));
}

TEST_F(MachineIdStoreTest, SymbolicLinkAtTheStoredFileIsReplacedNotFollowed) {
    const fs::path victim = dir_ / "victim";
    test::writeFile(victim, "someone else's file");
    fs::create_directories(machineFile().parent_path());
    // The stored file is a link to a file outside the store, and the store must neither read
    // through it nor write through it.
    fs::create_symlink(victim, machineFile());

    const std::string identifier = getMachineId(store_);
    EXPECT_NE(identifier, identifierOf("someone else's file")) << "the link was read";
    EXPECT_EQ(test::readFile(victim), "someone else's file") << "the link was written through";
    // The link itself was replaced by a regular file holding a new sealed value.
    ASSERT_FALSE(fs::is_symlink(machineFile()));
    EXPECT_EQ(identifier, identifierOf(test::readFile(machineFile())));
}

TEST_F(MachineIdStoreTest, SymbolicLinkAtTheStoreFolderIsNotFollowed) {
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere);
    test::writeFile(elsewhere / "cidra", "planted");
    fs::create_directories(store_.machineRoot);
    // Here the store folder itself is a link to a folder that holds a planted file.
    fs::create_directory_symlink(elsewhere, store_.machineRoot / "QuorinLabs");

    const std::string identifier = getMachineId(store_);
    EXPECT_NE(identifier, identifierOf("planted"));
    EXPECT_EQ(test::readFile(elsewhere / "cidra"), "planted");
    // The linked folder still holds only the planted file, so nothing was written into it.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    // The machine-wide store cannot be used that way, so the value went to the user's.
    ASSERT_TRUE(fs::is_regular_file(userFile()));
    EXPECT_EQ(identifier, identifierOf(test::readFile(userFile())));
}

TEST_F(MachineIdStoreTest, OversizedOrNulTerminatedStoredTexts) {
    fs::create_directories(machineFile().parent_path());
    // The stored text is read only up to its first NUL, so "abc\0def" is hashed as "abc".
    test::writeFile(machineFile(), std::string("abc\0def", 7));
    EXPECT_EQ(getMachineId(store_), identifierOf("abc"));

    // A stored text of 8193 bytes is treated as unreadable and replaced by a new 48-character
    // value.
    const std::string oversized(8193, 'Q');
    test::writeFile(machineFile(), oversized);
    const std::string identifier = getMachineId(store_);
    EXPECT_NE(identifier, identifierOf(oversized));
    EXPECT_EQ(identifier, identifierOf(test::readFile(machineFile())))
        << "an unreadable value counts as none and is made again";
    EXPECT_EQ(test::readFile(machineFile()).size(), 48u);
}

TEST_F(MachineIdStoreTest, WithoutMachineIdAnEmptyTextIsStoredAndMadeAgainNextTime) {
    // An empty or blank machine-id gives no key, so sealing fails and the empty text is stored;
    // its identifier is the fixed kEmptyTextIdentifier.
    for (const char* machineId : {"", "\n"}) {
        test::writeFile(store_.machineIdFile, machineId);
        EXPECT_EQ(getMachineId(store_), kEmptyTextIdentifier);
        ASSERT_TRUE(fs::is_regular_file(machineFile()));
        EXPECT_EQ(test::readFile(machineFile()), "");
    }
    fs::remove(store_.machineIdFile);
    // A missing machine-id file is handled the same way as an empty one.
    EXPECT_EQ(getMachineId(store_), kEmptyTextIdentifier);

    test::writeFile(store_.machineIdFile, kMachineIdText);
    // A stored empty text is not kept: once a machine-id exists, the next call seals a new value
    // and then keeps it.
    const std::string identifier = getMachineId(store_);
    EXPECT_TRUE(isIdentifier(identifier));
    EXPECT_NE(identifier, kEmptyTextIdentifier);
    EXPECT_EQ(getMachineId(store_), identifier);
}

TEST(MachineIdStoreDefaults, FollowTheEnvironment) {
    struct Case {
        const char* state;
        const char* home;
        fs::path userRoot;
    };
    // XDG_STATE_HOME is used only when it holds an absolute path. An empty, unset or relative
    // value falls back to HOME/.local/state, and with neither variable set the per-user root is
    // empty. machineRoot and machineIdFile never depend on the environment.
    const Case cases[] = {
        {"/x/state", "/home/ann", "/x/state"},
        {nullptr, "/home/ann", "/home/ann/.local/state"},
        {"relative/state", "/home/ann", "/home/ann/.local/state"},  // ignored, as XDG says
        {"", "/home/ann", "/home/ann/.local/state"},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        test::EnvOverride environment;
        c.state ? environment.set("XDG_STATE_HOME", c.state) : environment.unset("XDG_STATE_HOME");
        c.home ? environment.set("HOME", c.home) : environment.unset("HOME");
        const MachineIdStore store = MachineIdStore::fromEnvironment();
        EXPECT_EQ(store.machineRoot, "/var/lib");
        EXPECT_EQ(store.userRoot, c.userRoot) << (c.state ? c.state : "(unset)");
        EXPECT_EQ(store.machineIdFile, "/etc/machine-id");
    }
}

}  // namespace
}  // namespace quorin::common::cloud
