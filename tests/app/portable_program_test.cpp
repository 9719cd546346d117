// What the program a customer runs asks of the machine it starts on, read from its ELF headers.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/test_util/elf_file.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {
namespace {

std::string versionText(const std::vector<int>& version) {
    std::string text;
    for (const int part : version) {
        text += (text.empty() ? "" : ".") + std::to_string(part);
    }
    return text;
}

// The floor of the systems the program must start on: Debian 12, Ubuntu 22.04, Fedora 35 and
// RHEL 9 all have a C library of 2.34 or later.
TEST(PortableProgram, NeedsNoCLibraryNewerThan2_34) {
    for (const char* file : {BOOTSTRAP_PATH, GUI_MODULE_PATH}) {
        SCOPED_TRACE(file);
        const ElfNeeds needs = readElfNeeds(file);
        // The reader finds the C library and what it needs of it, so an empty answer is no pass.
        ASSERT_NE(std::find(needs.libraries.begin(), needs.libraries.end(), "libc.so.6"),
                  needs.libraries.end());
        ASSERT_FALSE(needs.versions.at("libc.so.6").empty());
        const std::vector<int> highest = highestGlibcVersion(needs);
        ASSERT_FALSE(highest.empty());
        EXPECT_LE(highest, (std::vector<int>{2, 34})) << "GLIBC_" << versionText(highest);
    }
}

// The libraries the program may ask the customer's machine for: the C library's own, and those
// whose names have been the same on every desktop distribution for a decade and that every
// desktop installs. Everything else is linked in.
TEST(PortableProgram, NeedsOnlyLibrariesEveryDesktopHas) {
#ifndef QUORIN_PORTABLE_BUILD
    GTEST_SKIP() << "not the build makers get (QUORIN_PORTABLE off, or with the sanitizers)";
#else
    const std::set<std::string> allowed = {
        "libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "libz.so.1", "libgssapi_krb5.so.2",
        "libsasl2.so.2", "libp11-kit.so.0",
        // Still shared while the windows' module brings wxWidgets, which brings these.
        "libstdc++.so.6", "libgcc_s.so.1"};
    const ElfNeeds needs = readElfNeeds(BOOTSTRAP_PATH);
    ASSERT_FALSE(needs.libraries.empty());
    for (const std::string& library : needs.libraries) {
        EXPECT_TRUE(allowed.count(library) == 1) << library << " is not on every desktop";
    }
#endif
}

TEST(PortableProgram, AFileThatIsNoElfFileIsAnError) {
    const TempDir folder;
    writeFile(folder / "script", "#!/bin/sh\necho hello\n");
    EXPECT_THROW(readElfNeeds(folder / "script"), std::runtime_error);
    writeFile(folder / "cut",
              "\x7f"
              "ELF\x02\x01");
    EXPECT_THROW(readElfNeeds(folder / "cut"), std::runtime_error);
}

}  // namespace
}  // namespace quorin::test
