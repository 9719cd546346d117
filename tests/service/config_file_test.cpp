// The service's configuration file (--config): what it sets, what the command line overrides,
// what it refuses, and the file the Debian package ships.

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "service/options.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::test {
namespace {

using service::Options;
using service::UsageError;

Options parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "quorin-cloud-service");
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    std::ostringstream help;
    const auto options = service::parseOptions(static_cast<int>(argv.size()), argv.data(), help);
    if (!options) {
        throw std::logic_error("help was written instead: " + help.str());
    }
    return *options;
}

// The message of the UsageError that parsing `arguments` throws; empty when it throws none.
std::string refusal(const std::vector<std::string>& arguments) {
    try {
        parse(arguments);
    } catch (const UsageError& error) {
        return error.what();
    }
    return "";
}

const std::string kFile =
    "# a maker's settings\n"
    "data = /srv/sets\n"
    "listen = ::1\n"
    "port = 8443\n"
    "password-file = /etc/pw\n"
    "\n"
    "threads = 3\n"
    "user = maker\n";

struct Accepted {
    const char* name;
    std::vector<std::string> arguments;  // "FILE" stands for the configuration file
    std::string data;
    std::string listen;
    unsigned short port;
    std::string user;
    unsigned threads;
};

void PrintTo(const Accepted& accepted, std::ostream* out) {
    *out << accepted.name;
}

class ConfigFileTest : public testing::TestWithParam<Accepted> {};

TEST_P(ConfigFileTest, TakesTheFileAndTheCommandLineInThatOrder) {
    const TempDir folder;
    const auto file = folder / "service.conf";
    writeFile(file, kFile);
    std::vector<std::string> arguments = GetParam().arguments;
    for (std::string& argument : arguments) {
        argument = argument == "FILE" ? file.string() : argument;
    }

    const Options options = parse(arguments);

    EXPECT_EQ(options.data, GetParam().data);
    EXPECT_EQ(options.listen, GetParam().listen);
    EXPECT_EQ(options.port, GetParam().port);
    EXPECT_EQ(options.user, GetParam().user);
    EXPECT_EQ(options.threads, GetParam().threads);
    EXPECT_EQ(options.passwordFile, "/etc/pw");
}

// A default of the command line must not hide a value of the file: listen and user stay the
// file's where the command line leaves them out.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Values, ConfigFileTest,
    testing::Values(
        Accepted{"FromTheFile", {"--config", "FILE"}, "/srv/sets", "::1", 8443, "maker", 3},
        Accepted{"CommandLineBefore", {"--port", "9000", "--threads", "5", "--config", "FILE"},
                 "/srv/sets", "::1", 9000, "maker", 5},
        Accepted{"CommandLineAfter",
                 {"--config", "FILE", "--data", "/other", "--user", "second", "--listen", "0.0.0.0"},
                 "/other", "0.0.0.0", 8443, "second", 3}),
    [](const testing::TestParamInfo<Accepted>& tested) { return std::string(tested.param.name); });
// clang-format on

struct Refused {
    const char* name;
    std::string content;   // empty: no file at all
    std::string expected;  // in the message; "FILE" stands for the file's path
};

void PrintTo(const Refused& refused, std::ostream* out) {
    *out << refused.name;
}

class ConfigFileRefusalTest : public testing::TestWithParam<Refused> {};

TEST_P(ConfigFileRefusalTest, NamesWhatIsWrong) {
    const TempDir folder;
    const auto file = folder / "service.conf";
    if (!GetParam().content.empty()) {
        writeFile(file, GetParam().content);
    }
    const std::string expected =
        std::regex_replace(GetParam().expected, std::regex("FILE"), file.string());

    const std::string message = refusal({"--config", file.string()});

    EXPECT_NE(message.find(expected), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigFileRefusalTest,
    testing::Values(
        Refused{"UnknownName", "data = /srv\ncolour = blue\n",
                "FILE: unrecognised option 'colour'"},
        Refused{"MissingFile", "", "cannot read the configuration file FILE"},
        Refused{"CheckedAsOnTheCommandLine", "data = /srv\nport = 70000\n",
                "--port must be a number from 0 to 65535"},
        Refused{"NoFileFromAFile", "data = /srv\nconfig = /etc/other.conf\n", "'config'"},
        Refused{"OneValueEach", "data = /srv\nport = 1\nport = 2\n", "'port'"},
        Refused{"NoSignatureLifetime", "data = /srv\nsignature-lifetime = 0\n",
                "--signature-lifetime must be between 1 and 3650 days"},
        Refused{"ASignatureLifetimeBeyondTenYears", "data = /srv\nsignature-lifetime = 3651\n",
                "--signature-lifetime must be between 1 and 3650 days"}),
    [](const testing::TestParamInfo<Refused>& tested) { return std::string(tested.param.name); });

// The file the package installs to /etc/quorin-cloud-service: its settings as the service reads
// them, and every example left commented out in it (cert and key go together) accepted too.
TEST(ShippedConfigFileTest, IsReadAsDocumented) {
    const Options options = parse({"--config", QUORIN_SHIPPED_SERVICE_CONF});

    EXPECT_EQ(options.data, "/var/lib/quorin-cloud-service/data");
    EXPECT_EQ(options.listen, "0.0.0.0");
    EXPECT_EQ(options.port, 8443);
    EXPECT_EQ(options.passwordFile, "/etc/quorin-cloud-service/password");
    EXPECT_TRUE(options.certificate.empty());
}

TEST(ShippedConfigFileTest, EveryExampleInItIsAccepted) {
    std::vector<std::string> lines;
    std::istringstream shipped(readFile(QUORIN_SHIPPED_SERVICE_CONF));
    for (std::string line; std::getline(shipped, line);) {
        lines.push_back(line);
    }
    // An example is "#name = value"; explanations have a space after the "#".
    const std::regex example("#([a-z-]+) = .*");
    int examples = 0;
    for (const std::string& line : lines) {
        std::smatch match;
        if (!std::regex_match(line, match, example)) {
            continue;
        }
        const std::string name = match[1];
        const bool pair = name == "cert" || name == "key";
        std::string content;
        for (const std::string& each : lines) {
            const bool uncomment =
                each == line ||
                (pair && (each.starts_with("#cert = ") || each.starts_with("#key = ")));
            content += (uncomment ? each.substr(1) : each) + "\n";
        }
        const TempDir folder;
        writeFile(folder / "service.conf", content);
        EXPECT_EQ(refusal({"--config", (folder / "service.conf").string()}), "") << line;
        ++examples;
    }
    EXPECT_GE(examples, 6);
}

}  // namespace
}  // namespace quorin::test
