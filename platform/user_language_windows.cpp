#include "platform/user_language.h"

#include <windows.h>

#include <algorithm>
#include <string>

namespace quorin::platform {
namespace {

// The user's display languages in the order the user put them, as NUL-ended hexadecimal
// numbers; empty when Windows has none to tell.
std::wstring preferredLanguageList() {
    ULONG count = 0;
    ULONG length = 0;
    if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_ID, &count, nullptr, &length) ||
        length == 0) {
        return {};
    }
    std::wstring list(length, L'\0');
    if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_ID, &count, list.data(), &length)) {
        return {};
    }
    list.resize(std::min<std::size_t>(length, list.size()));
    return list;
}

}  // namespace

LangId userDefaultLangId() {
    return ::GetUserDefaultUILanguage();
}

std::vector<LangId> uiLanguagePreferences() {
    std::vector<LangId> order;
    const auto add = [&order](LangId id) {
        if (id != 0 && std::find(order.begin(), order.end(), id) == order.end()) {
            order.push_back(id);
        }
    };
    for (const LangId id : langIdsFromHexList(preferredLanguageList())) {
        add(id);
    }
    add(userDefaultLangId());
    add(kEnglishUnitedStates);
    return order;
}

}  // namespace quorin::platform
