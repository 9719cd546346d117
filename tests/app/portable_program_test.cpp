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

// What a binary asks of the machine beyond `allowed`.
[[maybe_unused]] std::vector<std::string> neededBeyond(const char* file,
                                                    const std::set<std::string>& allowed) {
    const ElfNeeds needs = readElfNeeds(file);
    // The C library is always there, so an empty answer is no pass.
    EXPECT_FALSE(needs.libraries.empty()) << file;
    std::vector<std::string> beyond;
    for (const std::string& library : needs.libraries) {
        if (allowed.count(library) == 0) {
            beyond.push_back(library);
        }
    }
    return beyond;
}

// The C library's own, and the libraries whose names have been the same on every desktop
// distribution for a decade and that every desktop installs.
[[maybe_unused]] const std::set<std::string> kOnEveryDesktop = {
    "libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "libz.so.1", "libgssapi_krb5.so.2",
    "libsasl2.so.2", "libp11-kit.so.0"};

// Everything else is linked in, the C++ run-time too.
TEST(PortableProgram, NeedsOnlyLibrariesEveryDesktopHas) {
#ifndef QUORIN_PORTABLE_BUILD
    GTEST_SKIP() << "not the build makers get (QUORIN_PORTABLE off, or with the sanitizers)";
#else
    EXPECT_EQ(neededBeyond(BOOTSTRAP_PATH, kOnEveryDesktop), std::vector<std::string>{});
#endif
}

// The windows need GTK 3 and what GTK 3 itself brings, nothing a desktop with GTK 3 lacks.
TEST(PortableProgram, TheWindowsNeedOnlyGtk3) {
#ifndef QUORIN_PORTABLE_BUILD
    GTEST_SKIP() << "not the build makers get (QUORIN_PORTABLE off, or with the sanitizers)";
#else
    std::set<std::string> allowed = kOnEveryDesktop;
    allowed.insert({"libgtk-3.so.0", "libgdk-3.so.0", "libglib-2.0.so.0", "libgobject-2.0.so.0",
                    "libgio-2.0.so.0", "libpango-1.0.so.0", "libpangocairo-1.0.so.0",
                    "libcairo.so.2", "libgdk_pixbuf-2.0.so.0"});
    EXPECT_EQ(neededBeyond(GUI_MODULE_PATH, allowed), std::vector<std::string>{});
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
