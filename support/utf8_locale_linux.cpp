#include "support/utf8_locale.h"

#include <boost/filesystem/path.hpp>
#include <cstdlib>
#include <locale>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "support/logging.h"

namespace quorin::common::cloud {
namespace {

std::once_flag pathLocaleOnce;
bool pathLocaleReady = false;

bool environmentLocaleExists() {
    try {
        std::locale("");
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Boost.Filesystem builds its default path locale from std::locale("") the first time a locale
// is imbued or a path converted, and that throws from inside imbue when LANG or LC_* name a
// locale this machine has not generated (en_US.UTF-8 where only C.UTF-8 exists is the usual
// case). So that first step runs with LC_ALL naming "C", which always exists, and the user's
// value is put back at once: the programs started later must see the user's own settings.
// Changing the environment is only safe while no other thread reads it, which is why only
// start-up (`mayChangeEnvironment`) does it.
void preparePathLocale(bool mayChangeEnvironment) {
    std::call_once(pathLocaleOnce, [mayChangeEnvironment] {
        if (environmentLocaleExists()) {
            pathLocaleReady = true;
            return;
        }
        if (!mayChangeEnvironment) {
            return;
        }
        const char* const previous = std::getenv("LC_ALL");
        const std::optional<std::string> saved =
            previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
        ::setenv("LC_ALL", "C", 1);
        try {
            boost::filesystem::path::imbue(std::locale::classic());
            pathLocaleReady = true;
        } catch (const std::runtime_error&) {
            // Left unprepared; the imbue below is then skipped rather than allowed to throw.
        }
        if (saved) {
            ::setenv("LC_ALL", saved->c_str(), 1);
        } else {
            ::unsetenv("LC_ALL");
        }
    });
}

}  // namespace

void installUtf8Locale(bool global) {
    LOG_AT(DEBUG) << "Locale: " << utf8LocaleName(userLocaleName())
                  << " (classic rules, UTF-8 conversions)";
    const std::locale utf8 = programLocale();
    if (global) {
        std::locale::global(utf8);
    }
    preparePathLocale(global);
    if (!pathLocaleReady) {
        LOG_AT(WARNING) << "The locale of the environment does not exist; path conversions keep "
                           "their default";
        return;
    }
    boost::filesystem::path::imbue(utf8);
}

}  // namespace quorin::common::cloud
