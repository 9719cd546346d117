/*
 * Tests the proxy settings form against "cloud.ini" in each test's own working directory. Opening
 * reads enable_proxy and proxy from that file. Typing ticks the box in memory only, while a
 * checkbox click or OK writes both keys. Cancel writes nothing of its own, and after OK or Cancel
 * the form ignores any further event.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/proxy_settings_form.h"
#include "tests/test_util/env_override.h"
#include "tests/test_util/own_folder_test.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::common::cloud {
namespace {

using test::readFile;
using test::writeFile;

// Each test in a working directory of its own, where "cloud.ini" lives.
class ProxySettingsFormTest : public test::OwnFolderTest {
protected:
    // kProxySettingsFile is resolved against the working directory, which OwnFolderTest makes
    // separate for each test.
    static bool fileExists() { return std::filesystem::exists(kProxySettingsFile); }
    static std::string file() { return readFile(kProxySettingsFile); }
};

TEST_F(ProxySettingsFormTest, OpensWithTheFileOrUntickedAndEmpty) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        bool enabled;
        std::wstring proxy;
    };
    // One form reopened for every case, each unticked case after a ticked one: reopening must
    // not keep what the previous opening showed.
    const Case cases[] = {
        {"both keys, ticked", "enable_proxy = true\nproxy = host:3128\n", true, L"host:3128"},
        {"no file", std::nullopt, false, L""},
        {"both keys, unticked", "enable_proxy = false\nproxy = other:8080\n", false, L"other:8080"},
        {"ticked again", "enable_proxy = true\nproxy = p:1\n", true, L"p:1"},
        {"proxy key only", "proxy = host:3128\n", false, L""},
        {"ticked once more", "enable_proxy = true\nproxy = p:1\n", true, L"p:1"},
        {"malformed", "enable_proxy = true\nproxy = p:1\nnot a key\n", false, L""},
    };
    // A single form serves every case, so init() has to clear whatever the previous case showed.
    ProxySettingsForm form;
    for (const Case& c : cases) {
        if (c.content) {
            writeFile(kProxySettingsFile, *c.content);
        } else {
            // std::filesystem::remove returns false without throwing when the file is already
            // absent, as it is on the first "no file" pass.
            std::filesystem::remove(kProxySettingsFile);
        }
        // The proxy text is shown only when both keys are read: "proxy key only" opens empty, and
        // an unreadable line throws away keys that were read fine.
        form.init();
        EXPECT_EQ(form.enabled(), c.enabled) << c.name;
        EXPECT_EQ(form.proxy(), c.proxy) << c.name;
        EXPECT_EQ(form.result(), ProxyFormResult::Open) << c.name;
    }
}

TEST_F(ProxySettingsFormTest, TypingTicksWithoutSavingAndOkSavesBoth) {
    ProxySettingsForm form;
    // The second call replaces the text rather than adding to it, as the saved
    // "proxy.example.com:8888" shows.
    form.changeText(L"p");
    form.changeText(L"proxy.example.com:8888");
    EXPECT_TRUE(form.enabled());
    EXPECT_FALSE(fileExists());

    form.ok();
    EXPECT_EQ(form.result(), ProxyFormResult::Ok);
    // The form writes its own layout: enable_proxy first, then proxy, each as "key = value".
    EXPECT_EQ(file(), "enable_proxy = true\nproxy = proxy.example.com:8888\n");
}

TEST_F(ProxySettingsFormTest, EveryClickSavesAtOnceAndCancelKeepsIt) {
    writeFile(kProxySettingsFile, "enable_proxy = true\nproxy = host:3128\n");
    ProxySettingsForm form;
    ASSERT_TRUE(form.enabled());

    form.clickCheckBox(false);
    EXPECT_EQ(file(), "enable_proxy = false\nproxy = host:3128\n");
    // Typing ticks the box again, but only a click or OK writes.
    form.changeText(L"typed:1");
    EXPECT_EQ(file(), "enable_proxy = false\nproxy = host:3128\n");
    form.clickCheckBox(true);
    // A click saves the text typed so far along with the tick.
    EXPECT_EQ(file(), "enable_proxy = true\nproxy = typed:1\n");
    form.clickCheckBox(false);

    form.cancel();
    EXPECT_EQ(form.result(), ProxyFormResult::Cancel);
    // Cancel does not undo earlier clicks: the last click's write stays on disk.
    EXPECT_EQ(file(), "enable_proxy = false\nproxy = typed:1\n");
}

TEST_F(ProxySettingsFormTest, CancelWithoutAClickLeavesTheFileByteForByte) {
    // Not the form the program writes, so that any rewrite would show.
    const std::string original = "; mine\nproxy =  host:1  \nenable_proxy=true\n";
    for (const bool typeFirst : {false, true}) {
        writeFile(kProxySettingsFile, original);
        ProxySettingsForm form;
        if (typeFirst) {
            form.changeText(L"other:2");
        }
        form.cancel();
        EXPECT_EQ(file(), original) << (typeFirst ? "after typing" : "right after opening");
    }
}

TEST_F(ProxySettingsFormTest, AnEndedFormIgnoresFurtherEvents) {
    ProxySettingsForm form;
    form.changeText(L"host:3128");
    form.ok();
    const std::string saved = file();

    // The form has already ended with OK, so none of these calls changes its result, its file or
    // its text.
    form.clickCheckBox(false);
    form.changeText(L"late:1");
    form.cancel();
    EXPECT_EQ(form.result(), ProxyFormResult::Ok);
    EXPECT_EQ(file(), saved);
    EXPECT_EQ(form.proxy(), L"host:3128");
}

}  // namespace
}  // namespace quorin::common::cloud
