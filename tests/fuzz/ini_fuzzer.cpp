// Feeds arbitrary bytes to the INI reader that "cloud.ini" and "autorun.inf" go through, and
// looks the program's keys up in whatever it accepts.

#include <boost/property_tree/ini_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "support/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        const auto tree = quorin::common::cloud::readIni(in);
        (void)tree.get_optional<std::string>("proxy");
        (void)tree.get_optional<std::string>("enable_proxy");
        (void)tree.get_optional<std::string>("autorun.OPEN");
    } catch (const boost::property_tree::ptree_error&) {
        // Malformed input is rejected with an error; that is the expected outcome.
    }
    return 0;
}
