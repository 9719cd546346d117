// The root-certificate bundle's folder on Windows: private by its access list, reused when what
// is found at its name is private, passed over for a folder of the process otherwise.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "http/root_certificates.h"
#include "support/storage_error.h"

namespace quorin::common::cloud {
namespace {

namespace fs = std::filesystem;
using namespace root_certificates_detail;

struct LocalFreeDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreeDeleter>;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

fs::path fromUtf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string joined(std::span<const std::string_view> texts) {
    std::string all;
    for (const std::string_view text : texts) {
        all += text;
    }
    return all;
}

std::vector<std::wstring> namesIn(const fs::path& folder) {
    std::vector<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().wstring());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The SID of the user this process runs as, as SDDL text ("S-1-5-21-...").
std::wstring userSidText() {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    ::CloseHandle(token);
    wchar_t* text = nullptr;
    ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
    const LocalMemory owned(text);
    return text != nullptr ? std::wstring(text) : std::wstring();
}

// The folder's owner and access list as SDDL text, e.g. "O:S-1-5-21-...D:P(A;OICI;FA;;;S-1-...)".
std::wstring securityOf(const fs::path& folder) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return L"(unreadable)";
    }
    const LocalMemory ownedDescriptor(descriptor);
    wchar_t* text = nullptr;
    ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
        nullptr);
    const LocalMemory ownedText(text);
    return text != nullptr ? std::wstring(text) : std::wstring(L"(unreadable)");
}

// The SDDL texts of the accounts besides the user that the folder may give rights to: the system
// and the administrators.
bool trustedAccount(const std::wstring& sid) {
    return sid == userSidText() || sid == L"SY" || sid == L"BA" || sid == L"S-1-5-18" ||
           sid == L"S-1-5-32-544";
}

// The access entries "(type;flags;rights;;;account)" of an SDDL text, split at the semicolons.
std::vector<std::vector<std::wstring>> accessEntries(const std::wstring& sddl) {
    std::vector<std::vector<std::wstring>> entries;
    std::size_t open = sddl.find(L'(');
    while (open != std::wstring::npos) {
        const std::size_t close = sddl.find(L')', open);
        std::vector<std::wstring> fields;
        std::wstringstream entry(sddl.substr(open + 1, close - open - 1));
        std::wstring field;
        while (std::getline(entry, field, L';')) {
            fields.push_back(field);
        }
        entries.push_back(fields);
        open = sddl.find(L'(', close);
    }
    return entries;
}

// Whether an account other than the trusted ones may change what is in the folder. SDDL names
// the rights by letters or as a number.
bool othersMayChange(const std::wstring& sddl) {
    if (sddl.find(L"D:NO_ACCESS_CONTROL") != std::wstring::npos) {
        return true;
    }
    for (const std::vector<std::wstring>& entry : accessEntries(sddl)) {
        if (entry.size() < 6 || entry[0] != L"A" || trustedAccount(entry[5])) {
            continue;
        }
        const std::wstring& rights = entry[2];
        if (rights.starts_with(L"0x")) {
            // Writing, appending, attributes, deleting, the access list and the owner.
            constexpr unsigned long kChanging = 0x000D0156ul | GENERIC_WRITE | GENERIC_ALL;
            if ((std::stoul(rights, nullptr, 16) & kChanging) != 0) {
                return true;
            }
        } else if (rights != L"FR" && rights != L"FX" && rights != L"GR" && rights != L"GX" &&
                   rights != L"RC") {
            return true;
        }
    }
    return false;
}

// Gives an existing file or folder the owner (when "O:" begins it) and access list that `sddl`
// describes.
bool setSecurity(const fs::path& path, const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
        return false;
    }
    const LocalMemory owned(descriptor);
    SECURITY_INFORMATION parts = DACL_SECURITY_INFORMATION;
    if (sddl.starts_with(L"O:")) {
        parts |= OWNER_SECURITY_INFORMATION;
    }
    return ::SetFileSecurityW(path.c_str(), parts, descriptor) != FALSE;
}

bool makeFolderWith(const fs::path& folder, const std::wstring& sddl) {
    return ::CreateDirectoryW(folder.c_str(), nullptr) && setSecurity(folder, sddl);
}

// Whether this system keeps an access list as it was given; Wine makes one up from the file's
// Unix mode instead, always with an entry for the system.
bool systemKeepsAccessLists() {
    static const bool keeps = [] {
        const fs::path probe = fs::temp_directory_path() /
                               ("quorin-probe-" + std::to_string(::GetCurrentProcessId()));
        const std::wstring wanted = L"D:P(A;OICI;FA;;;" + userSidText() + L")";
        const bool kept = makeFolderWith(probe, wanted) && securityOf(probe).ends_with(wanted);
        ::RemoveDirectoryW(probe.c_str());
        return kept;
    }();
    return keeps;
}

// Only this user may change it: a real folder they own whose access list gives nobody else a
// right to change anything. Where the system keeps access lists, exactly the protected list of
// one entry that gives the user full control.
::testing::AssertionResult isPrivateFolder(const fs::path& folder) {
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return ::testing::AssertionFailure() << folder << " is no real folder";
    }
    const std::wstring user = userSidText();
    const std::wstring actual = securityOf(folder);
    const std::wstring exact = L"O:" + user + L"D:P(A;OICI;FA;;;" + user + L")";
    const bool owned = actual.starts_with(L"O:" + user + L"D:");
    if (!owned || othersMayChange(actual) || (systemKeepsAccessLists() && actual != exact)) {
        return ::testing::AssertionFailure() << folder << " has " << fs::path(actual);
    }
    return ::testing::AssertionSuccess();
}

// Whether what is at `path` is no real folder of the user's that only they may change.
bool plantedUnsafe(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;  // nothing there: nothing was planted
    }
    const std::wstring security = securityOf(path);
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
           !security.starts_with(L"O:" + userSidText() + L"D:") || othersMayChange(security);
}

// A fresh folder in the user's temporary folder, removed with its content at the end.
class ScratchFolder {
public:
    ScratchFolder() {
        std::random_device random;
        path_ = fs::temp_directory_path() / ("quorin-test-" + std::to_string(random()));
        fs::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class WindowsCaBundleTest : public ::testing::Test {
protected:
    WindowsCaBundleTest() {
        source_.certificates = certificates_;
        source_.tempFolder = temp_.path();
    }
    ~WindowsCaBundleTest() override { removeProcessBundleFolders(); }

    fs::path prepare() {
        prepareCaBundle(source_);
        return fromUtf8(caBundlePath());
    }

    fs::path sharedFolder() const { return temp_.path() / L"quorin"; }

    ScratchFolder temp_;   // the temporary folder the private folder is made in
    ScratchFolder files_;  // anything else
    std::vector<std::string_view> certificates_ = {
        "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n",
        "-----BEGIN CERTIFICATE-----\nREVG\n-----END CERTIFICATE-----\n",
    };
    CaBundleSource source_;
};

TEST_F(WindowsCaBundleTest, WritesTheBundleIntoTheUsersPrivateFolder) {
    const fs::path path = prepare();
    EXPECT_EQ(path, sharedFolder() / bundleFileName(certificates_));
    EXPECT_EQ(readFile(path), joined(certificates_));
    EXPECT_TRUE(isPrivateFolder(sharedFolder()));
    // Only the bundle: the temporary name it was written under is gone.
    EXPECT_EQ(namesIn(sharedFolder()), std::vector<std::wstring>{path.filename().wstring()});
}

TEST_F(WindowsCaBundleTest, TheFolderAndAnUnchangedBundleAreReused) {
    const fs::path first = prepare();
    writeFile(first, "changed by hand");
    EXPECT_EQ(prepare(), first);
    EXPECT_EQ(readFile(first), "changed by hand") << "an existing bundle is not written again";

    fs::remove(first);
    EXPECT_EQ(prepare(), first);
    EXPECT_EQ(readFile(first), joined(certificates_)) << "a deleted bundle is written again";

    certificates_[0] = "-----BEGIN CERTIFICATE-----\nQUJE\n-----END CERTIFICATE-----\n";
    source_.certificates = certificates_;
    const fs::path second = prepare();
    EXPECT_NE(second, first);
    EXPECT_EQ(second.parent_path(), sharedFolder());
    EXPECT_EQ(readFile(second), joined(certificates_));

    // A later run of the program finds the same folder and keeps it.
    removeProcessBundleFolders();
    EXPECT_EQ(prepare(), second);
}

TEST_F(WindowsCaBundleTest, WithoutASourceTheUsersTemporaryFolderIsUsed) {
    source_.tempFolder.clear();
    const fs::path path = prepare();
    EXPECT_EQ(path.parent_path(), fs::temp_directory_path() / L"quorin");
    EXPECT_TRUE(isPrivateFolder(path.parent_path()));
    EXPECT_EQ(readFile(path), joined(certificates_));
}

// Whatever is at the folder's name is used only when it is private; otherwise the process makes
// a folder of its own beside it, and leaves what it found alone.
TEST_F(WindowsCaBundleTest, WhatIsFoundAtTheFoldersNameIsUsedOnlyWhenNobodyElseCanChangeIt) {
    const std::wstring me = userSidText();
    const std::wstring mine = L"O:" + me + L"D:P(A;OICI;FA;;;" + me + L")";
    const auto folderWith = [](std::wstring sddl) {
        return [sddl](const fs::path& at) { return makeFolderWith(at, sddl); };
    };
    struct Case {
        const char* name;
        std::function<bool(const fs::path& at)> plant;  // false: this system cannot make it
        bool used;
    };
    const std::vector<Case> cases = {
        {"readable by everyone", folderWith(mine + L"(A;OICI;FR;;;WD)"), true},
        {"writable by everyone", folderWith(mine + L"(A;OICI;FW;;;WD)"), false},
        {"new files writable by the users", folderWith(mine + L"(A;OICIIO;FW;;;BU)"), false},
        {"deletable by everyone", folderWith(mine + L"(A;;SD;;;WD)"), false},
        {"no access list at all", folderWith(L"O:" + me + L"D:NO_ACCESS_CONTROL"), false},
        {"owned by the administrators", folderWith(L"O:BAD:P(A;OICI;FA;;;" + me + L")"), false},
        {"a file",
         [&](const fs::path& at) {
             writeFile(at, "x");
             return true;
         },
         false},
        {"a link to another folder",
         [&](const fs::path& at) {
             const fs::path theirs = files_.path() / L"theirs";
             fs::create_directories(theirs);
             return ::CreateSymbolicLinkW(at.c_str(), theirs.c_str(),
                                          SYMBOLIC_LINK_FLAG_DIRECTORY |
                                              SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
         },
         false},
    };
    std::map<bool, int> made;  // cases made, by whether the folder is used
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchFolder temp;
        source_.tempFolder = temp.path();
        const fs::path at = temp.path() / L"quorin";
        const bool planted = c.plant(at);
        const std::wstring before = securityOf(at);
        if (!planted || plantedUnsafe(at) == c.used) {
            // Wine keeps no access list of its own making and no links: such a case is for
            // Windows only.
            std::printf("  not made on this system: %s (%ls)\n", c.name, before.c_str());
            continue;
        }
        ++made[c.used];

        const fs::path path = prepare();

        EXPECT_EQ(readFile(path), joined(certificates_));
        if (c.used) {
            EXPECT_EQ(path.parent_path(), at);
            continue;
        }
        const fs::path own = path.parent_path();
        EXPECT_EQ(own.parent_path(), temp.path());
        EXPECT_TRUE(own.filename().wstring().starts_with(L"quorin-")) << own;
        EXPECT_EQ(own.filename().wstring().size(), 15u) << own;
        EXPECT_TRUE(isPrivateFolder(own));
        EXPECT_EQ(prepare(), path) << "the process keeps its folder";

        removeProcessBundleFolders();
        EXPECT_FALSE(fs::exists(own));
        EXPECT_EQ(securityOf(at), before) << "what was found is left as it was";
        EXPECT_EQ(namesIn(temp.path()), std::vector<std::wstring>{L"quorin"});
        fs::remove_all(files_.path() / L"theirs");
    }
    EXPECT_GT(made[true], 0) << "no case of a folder that is used could be made";
    EXPECT_GT(made[false], 0) << "no case of a folder that is passed over could be made";
}

TEST_F(WindowsCaBundleTest, AProcessFolderThatWasChangedIsReplaced) {
    ASSERT_TRUE(makeFolderWith(sharedFolder(), L"D:(A;OICI;FA;;;WD)"));
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> change;
    };
    const std::vector<Case> cases = {
        {"removed", [](const fs::path& folder) { fs::remove_all(folder); }},
        {"opened to everyone",
         [](const fs::path& folder) {
             PSECURITY_DESCRIPTOR descriptor = nullptr;
             ::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)",
                                                                    SDDL_REVISION_1, &descriptor,
                                                                    nullptr);
             const LocalMemory owned(descriptor);
             BOOL present = FALSE;
             BOOL defaulted = FALSE;
             ACL* dacl = nullptr;
             ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
             ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()),
                                               SE_FILE_OBJECT,
                                               DACL_SECURITY_INFORMATION |
                                                   PROTECTED_DACL_SECURITY_INFORMATION,
                                               nullptr, nullptr, dacl, nullptr),
                       static_cast<DWORD>(ERROR_SUCCESS));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path before = prepare();
        ASSERT_NE(before.parent_path(), sharedFolder());
        c.change(before.parent_path());

        const fs::path after = prepare();

        EXPECT_NE(after.parent_path(), before.parent_path());
        EXPECT_TRUE(isPrivateFolder(after.parent_path()));
        EXPECT_EQ(readFile(after), joined(certificates_));
        EXPECT_EQ(prepare(), after) << "the new folder is kept";
        removeProcessBundleFolders();
        std::error_code ignored;
        fs::remove_all(before.parent_path(), ignored);
    }
}

TEST_F(WindowsCaBundleTest, ATemporaryFolderThatIsAFileIsAnErrorNamingIt) {
    const fs::path file = files_.path() / L"file";
    writeFile(file, "x");
    source_.tempFolder = file;
    try {
        prepareCaBundle(source_);
        ADD_FAILURE() << "no error";
    } catch (const StorageError& error) {
        const std::string expected =
            "Cannot make a private folder for the root certificates: cannot open the temporary "
            "folder " +
            file.string() + ": ";
        EXPECT_TRUE(std::string(error.what()).starts_with(expected)) << error.what();
    }
    EXPECT_EQ(caBundlePath(), "");
}

// libcurl and the transport take the path as UTF-8, whatever the system's code page.
TEST_F(WindowsCaBundleTest, ThePathIsUtf8) {
    const fs::path temp = temp_.path() / u8"Zo\u00eb \u65e5\u672c";
    fs::create_directories(temp);
    source_.tempFolder = temp;

    prepareCaBundle(source_);
    const std::string path = caBundlePath();

    EXPECT_NE(path.find("Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC"), std::string::npos) << path;
    EXPECT_EQ(fromUtf8(path), temp / L"quorin" / bundleFileName(certificates_));
    EXPECT_EQ(readFile(fromUtf8(path)), joined(certificates_));
}

}  // namespace
}  // namespace quorin::common::cloud
