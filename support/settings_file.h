#pragma once

// "cloud.ini": the proxy the user entered, kept in the working directory so that it survives a
// restart and travels with the installer folder. Also the INI reader for other such files
// ("autorun.inf").
//
// INI rules (Boost.PropertyTree's reader): lines are trimmed; ";" or "#" starts a comment line;
// "[name]" opens a section; other lines are "key = value", split at the first "="; keys before
// any section are top-level; a key inside a section is addressed as "section.key"; names are
// case-sensitive; values are plain text. Syntax errors throw
// boost::property_tree::ini_parser_error with the file name and line.

#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <istream>
#include <string>

namespace quorin::common::cloud {

// The settings file's name, relative to the working directory.
inline constexpr const char* kProxySettingsFile = "cloud.ini";

struct ProxySettings {
    bool enabled = false;
    std::wstring proxy;  // host and port as the user typed them
};

// Reads "cloud.ini". Only when both "proxy" and "enable_proxy" are found at the top level are
// both members overwritten; a missing file, a missing key, an unreadable file or a syntax error
// leaves `settings` as it was. Enabled means the value contains "true" (case-sensitive).
void loadProxySettings(ProxySettings& settings);

// Replaces "cloud.ini" with exactly "enable_proxy = true|false\n" and "proxy = <proxy>\n", the
// proxy in the user's character set. The proxy may carry a password, so the file is readable by
// its owner only (0600), and it is written whole to a temporary file in the same folder and
// renamed over the old one: a crash or a full disk never leaves half a file, and a link at the
// name is replaced, not written through. A failure to write is ignored: the old file stays.
void saveProxySettings(bool enabled, const std::wstring& proxy);

// Parses INI text with the process's global locale.
boost::property_tree::ptree readIni(std::istream& in);
boost::property_tree::ptree readIniFile(const std::filesystem::path& path);

}  // namespace quorin::common::cloud
