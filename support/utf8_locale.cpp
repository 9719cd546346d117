#include "support/utf8_locale.h"

#include <codecvt>
#include <locale>
#include <stdexcept>
#include <type_traits>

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

std::locale programLocale() {
    // A UTF-8 facet is all the program needs of a locale's conversions, and unlike a generated
    // locale it needs neither ICU's data nor a locale the machine has generated. wchar_t holds
    // UTF-32 on Linux and UTF-16 on Windows, whose characters beyond the first plane take two.
    using Utf8Facet = std::conditional_t<sizeof(wchar_t) == 2, std::codecvt_utf8_utf16<wchar_t>,
                                         std::codecvt_utf8<wchar_t>>;
    return std::locale(std::locale::classic(), new Utf8Facet);
}

}  // namespace quorin::common::cloud
