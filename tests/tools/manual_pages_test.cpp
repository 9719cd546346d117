// The manual pages shipped in the packages: each names every option its program's --help
// names, so a new option cannot ship undocumented, and each renders without a warning.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;

// One row per shipped page: the page's file name, and the argv that prints its program's help,
// with the program first.
struct ManualPage {
    std::string page;  // file name in packaging/man
    std::vector<std::string> helpCommand;
};

const std::vector<ManualPage>& manualPages() {
    // A function-local static, built once on first use and shared by both tests; the roots
    // generator runs through python3, so its command holds the script as the first argument.
    static const std::vector<ManualPage> pages{
        {"quorin-bootstrap.1", {BOOTSTRAP_PATH, "--help"}},
        {"quorin-cloud-service.8", {QUORIN_CLOUD_SERVICE_PATH, "--help"}},
        {"quorin-stamp.1", {STAMP_TOOL_PATH, "--help"}},
        {"quorin-builtin-roots.1", {"/usr/bin/python3", ROOTS_GENERATOR_PATH, "--help"}},
    };
    return pages;
}

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    // An unreadable file fails the test but still returns an empty string, which then yields no
    // page options.
    EXPECT_TRUE(in) << file;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "--name" options, as written in a help text or, with roff's "\-\-", in a page.
std::set<std::string> longOptions(const std::string& text, const std::string& dashes) {
    std::set<std::string> options;
    // The name must start with a letter and end with a letter or digit, so "--refid," gives refid.
    // The dashes argument is a regex fragment, which is why the caller passes doubled backslashes
    // to match roff's literal "\-\-".
    const std::regex option(dashes + "([a-z][a-z0-9-]*[a-z0-9])");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
         it != std::sregex_iterator(); ++it) {
        options.insert((*it)[1].str());
    }
    return options;
}

// Set difference, wanted minus present: an empty result means every wanted name is present.
std::set<std::string> missingFrom(const std::set<std::string>& wanted,
                                  const std::set<std::string>& present) {
    std::set<std::string> missing;
    for (const std::string& name : wanted) {
        if (!present.contains(name)) {
            missing.insert(name);
        }
    }
    return missing;
}

TEST(ManualPagesTest, EveryOptionOfTheHelpIsInThePageAndNoOtherOne) {
    for (const ManualPage& manual : manualPages()) {
        SCOPED_TRACE(manual.page);
        const ProgramResult help = runProgram(
            manual.helpCommand.front(),
            std::vector<std::string>(manual.helpCommand.begin() + 1, manual.helpCommand.end()),
            fs::current_path());
        // --help itself may be left out of a page, or named in it.
        std::set<std::string> helpOptions =
            longOptions(help.standardOutput + help.standardError, "--");
        helpOptions.erase("help");
        // At least two options besides help, so a help text that failed to print or came out
        // nearly empty cannot pass with almost nothing to compare.
        ASSERT_GE(helpOptions.size(), 2U) << help.standardOutput << help.standardError;

        const std::set<std::string> pageOptions =
            longOptions(readText(fs::path(MAN_PAGES_DIR) / manual.page), R"(\\-\\-)");
        EXPECT_EQ(missingFrom(helpOptions, pageOptions), std::set<std::string>())
            << "options of --help that the page does not name";
        // Help is put back so that a page naming it is not reported as naming an unknown option.
        std::set<std::string> known = helpOptions;
        known.insert("help");
        EXPECT_EQ(missingFrom(pageOptions, known), std::set<std::string>())
            << "options in the page that the program does not know";
    }
}

TEST(ManualPagesTest, EveryPageRendersWithoutWarnings) {
    for (const ManualPage& manual : manualPages()) {
        SCOPED_TRACE(manual.page);
        // -ww turns on all warnings and -z discards the formatted output, so only warnings remain
        // on standard error to compare with empty.
        const ProgramResult groff = runProgram(
            "/usr/bin/groff",
            {"-man", "-ww", "-z", "-Tutf8", (fs::path(MAN_PAGES_DIR) / manual.page).string()},
            fs::current_path());
        EXPECT_EQ(groff.exitCode, 0);
        EXPECT_EQ(groff.standardError, "");
    }
}

}  // namespace
}  // namespace quorin::test
