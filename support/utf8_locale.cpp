#include "support/utf8_locale.h"

#include <boost/filesystem/path.hpp>
#include <boost/locale/generator.hpp>
#include <locale>
#include <stdexcept>

namespace quorin::common::cloud {

std::string utf8LocaleName(const std::string& userLocaleName) {
    std::string name = userLocaleName;
    const std::size_t dot = name.find('.');
    if (dot != std::string::npos) {
        name = name.substr(0, dot + 1) + "UTF-8";
    }
    return name.find("UTF-8") != std::string::npos ? name : "en_US.UTF-8";
}

std::string userLocaleName() {
    try {
        return std::locale("").name();
    } catch (const std::runtime_error&) {
        return "C";
    }
}

void installUtf8Locale(bool global) {
    const std::string name = utf8LocaleName(userLocaleName());
    boost::locale::generator generator;
    if (global) {
        std::locale::global(generator(name));
    }
    boost::filesystem::path::imbue(generator(name));
}

}  // namespace quorin::common::cloud
