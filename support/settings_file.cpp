#include "support/settings_file.h"

#include <boost/property_tree/ini_parser.hpp>
#include <fstream>
#include <locale>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/plain_files.h"
#include "platform/utf8_path.h"
#include "support/text_encoding.h"

namespace quorin::common::cloud {
namespace {

namespace ini = boost::property_tree::ini_parser;

// A top-level key: a value without children. A section of that name does not count.
std::optional<std::string> topLevelValue(const boost::property_tree::ptree& tree,
                                         const std::string& key) {
    const auto found = tree.find(key);
    if (found == tree.not_found() || !found->second.empty()) {
        return std::nullopt;
    }
    return found->second.data();
}

}  // namespace

boost::property_tree::ptree readIni(std::istream& in) {
    boost::property_tree::ptree tree;
    ini::read_ini(in, tree);
    return tree;
}

// Opened here by its path: the reader's own overload takes a narrow name, which Windows would
// read in the ANSI code page. Its errors name the file in UTF-8 all the same.
boost::property_tree::ptree readIniFile(const std::filesystem::path& path) {
    const std::string name = platform::utf8Of(path);
    std::ifstream in(path);
    if (!in) {
        throw ini::ini_parser_error("cannot open file", name, 0);
    }
    in.imbue(std::locale());
    boost::property_tree::ptree tree;
    try {
        ini::read_ini(in, tree);
    } catch (const ini::ini_parser_error& error) {
        throw ini::ini_parser_error(error.message(), name, error.line());
    }
    return tree;
}

void loadProxySettings(ProxySettings& settings) {
    std::error_code error;
    if (!std::filesystem::exists(kProxySettingsFile, error)) {
        return;
    }
    try {
        const boost::property_tree::ptree tree = readIniFile(kProxySettingsFile);
        const std::optional<std::string> proxy = topLevelValue(tree, "proxy");
        const std::optional<std::string> enabled = topLevelValue(tree, "enable_proxy");
        if (!proxy || !enabled) {
            return;
        }
        settings.proxy = ansiToWide(*proxy);
        settings.enabled = enabled->find("true") != std::string::npos;
    } catch (const boost::property_tree::ptree_error&) {
        // Unreadable or malformed: keep what the caller had.
    }
}

void saveProxySettings(bool enabled, const std::wstring& proxy) {
    const std::string proxyLine = "proxy = " + wideToAnsi(proxy) + "\n";
    const std::string_view pieces[] = {enabled ? "enable_proxy = true\n" : "enable_proxy = false\n",
                                       proxyLine};
    // A failed save leaves the old file whole; the dialog goes on either way.
    platform::replaceFileIn({}, kProxySettingsFile, pieces, platform::FileAccess::kOwnerOnly);
}

}  // namespace quorin::common::cloud
