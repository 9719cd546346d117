/*
 * Reads the Linux locale environment to find the user's default language and the ordered,
 * duplicate-free list of languages to try for the program's texts.
 */
#include "platform/user_language.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace quorin::platform {
namespace {

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

LangId userDefaultLangId() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::string value = environmentValue(variable);
        // The first non-empty variable decides, even when it names no known language: LC_ALL=C
        // gives 0 without LANG being read.
        if (!value.empty()) {
            return langIdFromLocaleName(value);
        }
    }
    return 0;
}

std::vector<LangId> uiLanguagePreferences() {
    std::vector<LangId> order;
    const auto add = [&order](LangId id) {
        if (id != 0 && std::find(order.begin(), order.end(), id) == order.end()) {
            order.push_back(id);
        }
    };
    const std::string list = environmentValue("LANGUAGE");
    std::size_t start = 0;
    // Every colon-separated piece is tried, empty ones included, such as an unset LANGUAGE or the
    // middle of "fr::de". Each gives 0, which add drops.
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        add(langIdFromLocaleName(std::string_view(list).substr(start, end - start)));
        start = end + 1;
    }
    add(userDefaultLangId());
    add(kEnglishUnitedStates);
    return order;
}

}  // namespace quorin::platform
