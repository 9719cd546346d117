#include "service/basic_auth.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "tests/test_util/temp_dir.h"

namespace quorin::service {
namespace {

const std::string kPassword = "Q7pN2xVb9kLm4RtY8wZc3HsJ6dFg1AeU5oIy0TqW";

TEST(DecodeBase64, DecodesPaddedStandardBase64Only) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"YWRtaW46cHc=", "admin:pw"},
        {"+/+/", "\xfb\xff\xbf"},
        {"YQ", std::nullopt},  // padding missing
        {"YQ=", std::nullopt},
        {"Y===", std::nullopt},
        {"YW=j", std::nullopt},  // padding inside
        {"YW-j", std::nullopt},  // URL-safe alphabet
        {"YWJj YWJj", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(decodeBase64(text), expected) << text;
    }
}

TEST(BasicAuth, AcceptsOnlyTheConfiguredUserAndPassword) {
    const BasicAuth auth("admin", "pw");
    // "admin:pw", "admin:pW", "Admin:pw", "admin:", "admin", "admin:pw:x"
    const std::pair<std::string, bool> cases[] = {
        {"Basic YWRtaW46cHc=", true},
        {"basic YWRtaW46cHc=", true},
        {"BASIC   YWRtaW46cHc=  ", true},
        {"Basic YWRtaW46cFc=", false},
        {"Basic QWRtaW46cHc=", false},
        {"Basic YWRtaW46", false},
        {"Basic YWRtaW4=", false},
        {"Basic YWRtaW46cHc6eA==", false},
        {"Bearer YWRtaW46cHc=", false},
        {"Basic", false},
        {"Basic ", false},
        {"Basic !!!!", false},
        {"", false},
    };
    for (const auto& [header, accepted] : cases) {
        EXPECT_EQ(auth.accepts(header), accepted) << header;
    }
}

TEST(ReadPasswordFile, TakesFortyLettersAndDigitsWithOrWithoutOneLineEnd) {
    const test::TempDir folder;
    for (const std::string& ending : {std::string(), std::string("\n"), std::string("\r\n")}) {
        test::writeFile(folder / "password", kPassword + ending);
        EXPECT_EQ(readPasswordFile(folder / "password"), kPassword);
    }
}

TEST(ReadPasswordFile, RefusesAnythingElseWithoutQuotingIt) {
    const test::TempDir folder;
    const std::string contents[] = {
        "",
        kPassword.substr(1),
        kPassword + "X",
        kPassword + "\n\n",
        " " + kPassword.substr(1),
        kPassword.substr(1) + "!",
        kPassword.substr(2) + "\xc3\xbc",
        "\n" + kPassword,
    };
    for (const std::string& content : contents) {
        test::writeFile(folder / "password", content);
        try {
            readPasswordFile(folder / "password");
            ADD_FAILURE() << "accepted " << testing::PrintToString(content);
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("40 ASCII letters and digits"), std::string::npos) << message;
            EXPECT_NE(message.find((folder / "password").string()), std::string::npos) << message;
            EXPECT_EQ(message.find(kPassword.substr(2, 30)), std::string::npos) << message;
        }
    }
}

TEST(ReadPasswordFile, NamesAFileThatCannotBeRead) {
    const test::TempDir folder;
    try {
        readPasswordFile(folder / "missing");
        ADD_FAILURE() << "read a missing file";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("missing"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace quorin::service
