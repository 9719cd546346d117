#include <windows.h>
#include <dpapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "http/machine_id.h"
#include "support/signing_key.h"
#include "tests/http/machine_id_checks.h"

namespace quorin::common::cloud {
namespace {

using namespace machine_id_detail;
using test::isIdentifier;
using test::kEmptyTextIdentifier;

struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};

// Wine runs these tests on Linux, without the registry's access checks and with a data protection
// that records no scope; the checks of those two say so and stop there.
bool underWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// What the data protection of this computer gives back for a stored text, or nothing when it
// refuses it.
std::optional<std::string> unsealed(const std::string& storedText, std::string_view entropy) {
    const std::optional<std::string> bytes = base64Decode(test::unwrapped(storedText));
    if (!bytes) {
        return std::nullopt;
    }
    DATA_BLOB input{static_cast<DWORD>(bytes->size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(bytes->data()))};
    DATA_BLOB extra{static_cast<DWORD>(entropy.size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
    DATA_BLOB output{0, nullptr};
    if (!CryptUnprotectData(&input, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &output)) {
        return std::nullopt;
    }
    const std::unique_ptr<void, LocalFreer> owned(output.pbData);
    return std::string(reinterpret_cast<const char*>(output.pbData), output.cbData);
}

// The flags a Windows data protection blob records (after its version, provider and master key
// fields): CRYPTPROTECT_LOCAL_MACHINE marks a value sealed for the computer.
DWORD sealingFlagsOf(const std::string& storedText) {
    const std::optional<std::string> bytes = base64Decode(test::unwrapped(storedText));
    DWORD flags = 0;
    if (bytes && bytes->size() >= 44) {
        std::memcpy(&flags, bytes->data() + 40, sizeof flags);
    }
    return flags;
}

// A scratch key below HKEY_CURRENT_USER\Software\QuorinLabsTest for each test, in which the
// machine-wide and per-user stores are two sub-keys; the real values are never touched.
class RegistryStoreTest : public testing::Test {
protected:
    RegistryStoreTest() {
        static int count = 0;
        scratch_ = std::wstring(kTestKey) + L"\\" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                   std::to_wstring(++count);
        store_.machineRoot = L"HKEY_CURRENT_USER\\" + scratch_ + L"\\machine";
        store_.userRoot = L"HKEY_CURRENT_USER\\" + scratch_ + L"\\user";
    }
    ~RegistryStoreTest() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, scratch_.c_str());
        // Goes only once no other test process has a key in it.
        RegDeleteKeyW(HKEY_CURRENT_USER, kTestKey);
    }

    std::wstring valueKey(const wchar_t* store) const {
        return scratch_ + L"\\" + store + L"\\QuorinLabs";
    }

    // The text value "cidra" of `store` ("machine" or "user"); nothing when there is none.
    std::optional<std::string> stored(const wchar_t* store) const {
        DWORD type = 0;
        DWORD size = 0;
        if (RegGetValueW(HKEY_CURRENT_USER, valueKey(store).c_str(), L"cidra",
                         RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) != ERROR_SUCCESS ||
            type != REG_SZ) {
            return std::nullopt;
        }
        std::wstring text(size / sizeof(wchar_t), L'\0');
        RegGetValueW(HKEY_CURRENT_USER, valueKey(store).c_str(), L"cidra", RRF_RT_REG_SZ, nullptr,
                     text.data(), &size);
        text.resize(wcslen(text.c_str()));
        return std::string(text.begin(), text.end());  // our texts are ASCII
    }

    void put(const wchar_t* store, DWORD type, const void* data, std::size_t size) const {
        HKEY created = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, valueKey(store).c_str(), 0, nullptr, 0,
                                  KEY_SET_VALUE, nullptr, &created, nullptr),
                  ERROR_SUCCESS);
        const Key key(created);
        ASSERT_EQ(RegSetValueExW(key.get(), L"cidra", 0, type, static_cast<const BYTE*>(data),
                                 static_cast<DWORD>(size)),
                  ERROR_SUCCESS);
    }

    void putText(const wchar_t* store, const std::wstring& text) const {
        put(store, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    }

    void removeValue(const wchar_t* store) const {
        ASSERT_EQ(RegDeleteKeyValueW(HKEY_CURRENT_USER, valueKey(store).c_str(), L"cidra"),
                  ERROR_SUCCESS);
    }

    static constexpr const wchar_t* kTestKey = L"Software\\QuorinLabsTest";
    std::wstring scratch_;
    MachineIdStore store_;
};

TEST_F(RegistryStoreTest, FirstCallStoresAValueSealedForThisComputer) {
    const std::string identifier = getMachineId(store_);
    EXPECT_TRUE(isIdentifier(identifier)) << identifier;

    const std::optional<std::string> text = stored(L"machine");
    ASSERT_TRUE(text) << "a text value in the machine-wide store";
    EXPECT_EQ(identifier, identifierOf(*text));
    EXPECT_EQ(unsealed(*text, kEntropyText), processorLetters(processorSignature()));
    EXPECT_EQ(unsealed(*text, ""), std::nullopt) << "the entropy text is part of the sealing";
    EXPECT_EQ(unsealed(*text, "another entropy text"), std::nullopt);
    EXPECT_FALSE(stored(L"user"));
}

TEST_F(RegistryStoreTest, AStoredTextGivesTheSameIdentifierAtEveryCall) {
    putText(L"machine", L"c3RvcmVkIGJ5IGFuIGVhcmxpZXIgcnVu");
    for (int call = 0; call < 3; ++call) {
        EXPECT_EQ(getMachineId(store_), identifierOf("c3RvcmVkIGJ5IGFuIGVhcmxpZXIgcnVu"));
    }
    EXPECT_EQ(stored(L"machine"), "c3RvcmVkIGJ5IGFuIGVhcmxpZXIgcnVu")
        << "a stored value is never changed";
}

TEST_F(RegistryStoreTest, DeletingTheStoredValueMakesANewIdentifier) {
    const std::string first = getMachineId(store_);
    EXPECT_EQ(getMachineId(store_), first);
    removeValue(L"machine");
    const std::string second = getMachineId(store_);
    EXPECT_TRUE(isIdentifier(second));
    EXPECT_NE(second, first) << "every sealing is new";
    EXPECT_EQ(getMachineId(store_), second);
}

TEST_F(RegistryStoreTest, MachineWideValueIsReadFirstAndPerUserValueSecond) {
    putText(L"user", L"dXNlcg==");
    EXPECT_EQ(getMachineId(store_), identifierOf("dXNlcg=="));
    EXPECT_FALSE(stored(L"machine")) << "a per-user value is used, not replaced";

    putText(L"machine", L"bWFjaGluZQ==");
    EXPECT_EQ(getMachineId(store_), identifierOf("bWFjaGluZQ=="));
}

TEST_F(RegistryStoreTest, MachineStoreUnderNoRootKeyFallsBackToThePerUserStore) {
    for (const wchar_t* root : {L"HKEY_NO_SUCH_ROOT\\Software", L"C:\\Windows", L""}) {
        store_.machineRoot = root;
        const std::string identifier = getMachineId(store_);
        EXPECT_TRUE(isIdentifier(identifier)) << identifier;
        const std::optional<std::string> text = stored(L"user");
        ASSERT_TRUE(text);
        EXPECT_EQ(identifier, identifierOf(*text));
        EXPECT_EQ(unsealed(*text, kEntropyText), processorLetters(processorSignature()));
        EXPECT_EQ(getMachineId(store_), identifier);
        removeValue(L"user");
    }
}

// What a program without administrator rights meets at HKEY_LOCAL_MACHINE\SOFTWARE: a key it may
// read but not write below.
TEST_F(RegistryStoreTest, MachineStoreThatMayOnlyBeReadFallsBackToThePerUserStore) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Everyone may read the key and delete it (for the clean-up), nothing else.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;;KRSD;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
    const std::unique_ptr<void, LocalFreer> ownedDescriptor(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const std::wstring locked = scratch_ + L"\\locked";
    HKEY created = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, locked.c_str(), 0, nullptr, 0, KEY_READ,
                              &attributes, &created, nullptr),
              ERROR_SUCCESS);
    const Key lockedKey(created);
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, locked.c_str(), 0, KEY_CREATE_SUB_KEY, &opened) ==
        ERROR_SUCCESS) {
        const Key writable(opened);
        ASSERT_TRUE(underWine()) << "Windows let a key be written that its access list forbids";
        GTEST_SKIP() << "Wine does not check registry access lists";
    }
    store_.machineRoot = L"HKEY_CURRENT_USER\\" + locked;

    const std::string identifier = getMachineId(store_);
    EXPECT_TRUE(isIdentifier(identifier)) << identifier;
    const std::optional<std::string> text = stored(L"user");
    ASSERT_TRUE(text);
    EXPECT_EQ(identifier, identifierOf(*text));
}

TEST_F(RegistryStoreTest, NoStoreAtAllGivesAnEmptyIdentifier) {
    store_.machineRoot = L"HKEY_NO_SUCH_ROOT\\Software";
    store_.userRoot.clear();
    EXPECT_EQ(getMachineId(store_), "");
    store_.userRoot = L"HKEY_NO_SUCH_ROOT\\Users";
    EXPECT_EQ(getMachineId(store_), "");
}

TEST_F(RegistryStoreTest, ValuesThatAreNotOurTextAreReplacedAndTextsEndAtTheirFirstNul) {
    const DWORD number = 42;
    const std::wstring expandable = L"%SystemRoot%";
    const std::wstring oversized(8193, L'Q');
    putText(L"machine", std::wstring(L"abc\0def", 7));
    EXPECT_EQ(getMachineId(store_), identifierOf("abc"));

    struct Case {
        const char* what;
        DWORD type;
        const void* data;
        std::size_t size;
    };
    const Case cases[] = {
        {"a number", REG_DWORD, &number, sizeof number},
        {"bytes", REG_BINARY, "abc", 3},
        {"an expandable text", REG_EXPAND_SZ, expandable.c_str(),
         (expandable.size() + 1) * sizeof(wchar_t)},
        {"a text of 8,193 characters", REG_SZ, oversized.c_str(),
         (oversized.size() + 1) * sizeof(wchar_t)},
    };
    for (const Case& c : cases) {
        put(L"machine", c.type, c.data, c.size);
        const std::string identifier = getMachineId(store_);
        const std::optional<std::string> text = stored(L"machine");
        ASSERT_TRUE(text) << c.what;
        EXPECT_EQ(identifier, identifierOf(*text)) << c.what << " counts as none and is replaced";
        EXPECT_EQ(unsealed(*text, kEntropyText), processorLetters(processorSignature())) << c.what;
    }
}

TEST_F(RegistryStoreTest, MachineWideValueIsSealedForTheComputerAndPerUserValueForTheUser) {
    getMachineId(store_);
    const std::optional<std::string> machineText = stored(L"machine");
    store_.machineRoot = L"HKEY_NO_SUCH_ROOT\\Software";
    getMachineId(store_);
    const std::optional<std::string> userText = stored(L"user");
    ASSERT_TRUE(machineText);
    ASSERT_TRUE(userText);
    const std::string letters = processorLetters(processorSignature());
    EXPECT_EQ(unsealed(*machineText, kEntropyText), letters);
    EXPECT_EQ(unsealed(*userText, kEntropyText), letters);
    if (underWine()) {
        GTEST_SKIP() << "Wine's data protection records no scope";
    }
    EXPECT_EQ(sealingFlagsOf(*machineText) & CRYPTPROTECT_LOCAL_MACHINE,
              DWORD{CRYPTPROTECT_LOCAL_MACHINE});
    EXPECT_EQ(sealingFlagsOf(*userText) & CRYPTPROTECT_LOCAL_MACHINE, DWORD{0});
}

TEST(MachineIdStoreDefaults, AreTheMachineAndUserSoftwareKeys) {
    const MachineIdStore store = MachineIdStore::fromEnvironment();
    EXPECT_EQ(store.machineRoot.native(), L"HKEY_LOCAL_MACHINE\\SOFTWARE");
    EXPECT_EQ(store.userRoot.native(), L"HKEY_CURRENT_USER\\Software");
    EXPECT_TRUE(store.machineIdFile.empty());
}

}  // namespace
}  // namespace quorin::common::cloud
