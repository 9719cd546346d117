#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/user_folders.h"
#include "tests/platform/windows_test_support.h"

namespace quorin::platform {
namespace {

namespace fs = std::filesystem;

// Windows also tells a program its profile and local application data in the environment: a
// second source to check the shell's known folders against.
TEST(UserFolders, AreTheShellsKnownFolders) {
    const auto variable = [](const wchar_t* name) {
        return fs::path(test::environmentVariable(name).value_or(L"(unset)"));
    };
    EXPECT_EQ(homeFolder(), variable(L"USERPROFILE"));
    EXPECT_EQ(localAppDataFolder(), variable(L"LOCALAPPDATA"));
    // Kept on this machine, never roamed: the records are about this machine's downloads.
    EXPECT_EQ(userStateFolder(), localAppDataFolder());

    const fs::path desktop = desktopFolder();
    EXPECT_TRUE(desktop.is_absolute()) << desktop.string();
    EXPECT_NE(desktop, homeFolder());
    EXPECT_NE(desktop, localAppDataFolder());
}

}  // namespace
}  // namespace quorin::platform
